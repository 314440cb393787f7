#include "emu/control_port.h"

#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "emu/tcp_end.h"

namespace emu {

using asio::ip::tcp;

struct ControlPort::Client final : TcpClient {
    Client(tcp::socket socket, ControlPort &port) : TcpClient(std::move(socket), kMaxPending), port(port) {}
    void received(const char *bytes, size_t size) override { port.receive(*this, bytes, size); }
    void ended(bool vanished) override { port.ended(*this, vanished); }
    void drained() override
    {
        if (inputEnded) port.drop(*this);  // the last answer is out
    }

    ControlPort &port;
    std::string line;         // the command so far
    bool overlong = false;    // the line went past kMaxLine: the rest of it is dropped
    bool inputEnded = false;  // the client shut its sending side: closed once its answers are out
};

struct ControlPort::Network {
    std::unique_ptr<TcpListener> listener;
    std::vector<std::shared_ptr<Client>> clients;
};

std::unique_ptr<ControlPort> ControlPort::listen(LiveEnds &ends, uint16_t port, Execute execute)
{
    std::unique_ptr<ControlPort> server(new ControlPort(std::move(execute)));
    server->net_->listener =
        std::make_unique<TcpListener>(ends.context(), "--control", port, static_cast<int>(kMaxClients));
    ControlPort *s = server.get();
    server->net_->listener->accept([s](tcp::socket socket) {
        if (s->net_->clients.size() >= kMaxClients) {
            // A few bytes on a fresh local connection: the socket's buffer takes them at once.
            const std::string full =
                "the control port serves " + std::to_string(kMaxClients) + " clients at once: this one is closed\n";
            asio::error_code ignored;
            asio::write(socket, asio::buffer(full), ignored);
            socket.close(ignored);
            return;
        }
        s->net_->clients.push_back(std::make_shared<Client>(std::move(socket), *s));
        s->net_->clients.back()->start();
    });
    return server;
}

ControlPort::ControlPort(Execute execute) : execute_(std::move(execute)), net_(std::make_unique<Network>()) {}

ControlPort::~ControlPort()
{
    for (const std::shared_ptr<Client> &c : net_->clients) c->close();
}

uint16_t ControlPort::port() const { return net_->listener->port(); }

size_t ControlPort::clients() const { return net_->clients.size(); }

void ControlPort::receive(Client &client, const char *bytes, size_t size)
{
    for (size_t i = 0; i < size && !client.closed(); ++i) {
        const char c = bytes[i];
        if (c == '\n') {
            take(client, client.line);
            client.line.clear();
            client.overlong = false;
        } else if (client.line.size() < kMaxLine) {
            client.line += c;
        } else {
            client.overlong = true;
        }
    }
}

void ControlPort::ended(Client &client, bool vanished)
{
    if (vanished) {
        drop(client);
        return;
    }
    // The last command may come without its line feed; then the answers, then the close.
    if (!client.line.empty() || client.overlong) take(client, client.line);
    client.inputEnded = true;
    if (client.idle()) drop(client);
}

void ControlPort::take(Client &client, const std::string &line)
{
    if (client.overlong) {
        send(client, "line too long: a command is at most " + std::to_string(kMaxLine) + " characters\n");
        return;
    }
    std::string command = line;
    if (!command.empty() && command.back() == '\r') command.pop_back();  // a terminal's CR LF
    send(client, execute_(command));
}

void ControlPort::send(Client &client, const std::string &text)
{
    if (!client.send(text)) drop(client);  // it sends commands and reads no answers
}

void ControlPort::drop(Client &client)
{
    client.close();
    std::vector<std::shared_ptr<Client>> &all = net_->clients;
    for (auto it = all.begin(); it != all.end(); ++it)
        if (it->get() == &client) {
            all.erase(it);
            break;
        }
}

}  // namespace emu
