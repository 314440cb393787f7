#include "emu/control_port.h"

#include <array>
#include <chrono>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "protocol/input_error.h"

namespace emu {

using asio::ip::tcp;

struct ControlPort::Client {
    explicit Client(asio::io_context &io) : socket(io) {}
    tcp::socket socket;
    std::array<char, 1024> buffer{};
    std::string line;       // the command so far
    bool overlong = false;  // the line went past kMaxLine: the rest of it is dropped
    std::string pending;    // answers not yet handed to the socket
    bool writing = false;
    bool inputEnded = false;  // the client shut its sending side: closed once its answers are out
    bool dropped = false;
};

struct ControlPort::Network {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::vector<std::shared_ptr<Client>> clients;
};

std::unique_ptr<ControlPort> ControlPort::listen(uint16_t port, Execute execute)
{
    std::unique_ptr<ControlPort> server(new ControlPort(std::move(execute)));
    tcp::acceptor &acceptor = server->net_->acceptor;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    asio::error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(static_cast<int>(kMaxClients), ec);
    if (ec) throw protocol::InputError("--control: port " + std::to_string(port) + " on 127.0.0.1: " + ec.message());
    server->accept();
    return server;
}

ControlPort::ControlPort(Execute execute) : execute_(std::move(execute)), net_(std::make_unique<Network>()) {}

ControlPort::~ControlPort()
{
    asio::error_code ec;
    for (const std::shared_ptr<Client> &c : net_->clients) c->socket.close(ec);
    net_->acceptor.close(ec);
}

uint16_t ControlPort::port() const
{
    asio::error_code ec;
    return net_->acceptor.local_endpoint(ec).port();
}

size_t ControlPort::clients() const { return net_->clients.size(); }

void ControlPort::serve(int timeoutMs)
{
    if (net_->io.stopped()) net_->io.restart();
    if (timeoutMs > 0) net_->io.run_one_for(std::chrono::milliseconds(timeoutMs));
    net_->io.poll();
}

void ControlPort::accept()
{
    net_->acceptor.async_accept([this](const asio::error_code &ec, tcp::socket socket) {
        if (ec) return;  // the listener closed
        asio::error_code ignored;
        if (net_->clients.size() >= kMaxClients) {
            // A few bytes on a fresh local connection: the socket's buffer takes them at once.
            const std::string full =
                "the control port serves " + std::to_string(kMaxClients) + " clients at once: this one is closed\n";
            asio::write(socket, asio::buffer(full), ignored);
            socket.close(ignored);
        } else {
            auto client = std::make_shared<Client>(net_->io);
            client->socket = std::move(socket);
            client->socket.set_option(tcp::no_delay(true), ignored);
            net_->clients.push_back(client);
            receive(client);
        }
        accept();
    });
}

void ControlPort::receive(const std::shared_ptr<Client> &client)
{
    client->socket.async_read_some(asio::buffer(client->buffer), [this, client](const asio::error_code &ec, size_t n) {
        for (size_t i = 0; i < n && !client->dropped; ++i) {
            const char c = client->buffer[i];
            if (c == '\n') {
                take(client, client->line);
                client->line.clear();
                client->overlong = false;
            } else if (client->line.size() < kMaxLine) {
                client->line += c;
            } else {
                client->overlong = true;
            }
        }
        if (client->dropped) return;
        if (!ec) {
            receive(client);
            return;
        }
        if (ec != asio::error::eof) {
            drop(client);  // vanished
            return;
        }
        // The last command may come without its line feed; then the answers, then the close.
        if (!client->line.empty() || client->overlong) take(client, client->line);
        client->inputEnded = true;
        if (!client->writing) drop(client);
    });
}

void ControlPort::take(const std::shared_ptr<Client> &client, const std::string &line)
{
    if (client->overlong) {
        send(client, "line too long: a command is at most " + std::to_string(kMaxLine) + " characters\n");
        return;
    }
    std::string command = line;
    if (!command.empty() && command.back() == '\r') command.pop_back();  // a terminal's CR LF
    send(client, execute_(command));
}

void ControlPort::send(const std::shared_ptr<Client> &client, const std::string &text)
{
    if (client->dropped) return;
    client->pending += text;
    if (client->pending.size() > kMaxPending) {
        drop(client);  // it sends commands and reads no answers
        return;
    }
    if (client->writing) return;
    client->writing = true;
    auto out = std::make_shared<std::string>();
    out->swap(client->pending);
    asio::async_write(client->socket, asio::buffer(*out), [this, client, out](const asio::error_code &ec, size_t) {
        client->writing = false;
        if (client->dropped) return;
        if (!ec && !client->pending.empty()) send(client, "");
        else if (ec || client->inputEnded) drop(client);  // a write failed, or the last answer is out
    });
}

void ControlPort::drop(const std::shared_ptr<Client> &client)
{
    if (client->dropped) return;
    client->dropped = true;
    asio::error_code ignored;
    client->socket.shutdown(tcp::socket::shutdown_both, ignored);
    client->socket.close(ignored);
    std::vector<std::shared_ptr<Client>> &all = net_->clients;
    for (auto it = all.begin(); it != all.end(); ++it)
        if (*it == client) {
            all.erase(it);
            break;
        }
}

}  // namespace emu
