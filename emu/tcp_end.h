// What the board's TCP ends share on asio: a listener on 127.0.0.1 that hands on each client, and a
// client's connection whose output goes out as the socket takes it, the rest queued within a bound.
// Every call runs on the thread that runs the reactor they were made on.
#ifndef EMU_TCP_END_H
#define EMU_TCP_END_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace emu {

class TcpListener {
public:
    using Admit = std::function<void(asio::ip::tcp::socket socket)>;
    // Listens on 127.0.0.1:`port` (0: a free one), `backlog` connections queued. Throws
    // protocol::InputError "`option`: port N on 127.0.0.1: why" when it cannot.
    TcpListener(asio::io_context &context, const std::string &option, uint16_t port, int backlog);
    ~TcpListener();
    TcpListener(const TcpListener &) = delete;
    TcpListener &operator=(const TcpListener &) = delete;

    uint16_t port() const { return port_; }
    // Hands each client that connects to `admit` until closed; an accept that failed (out of
    // descriptors) is tried again a little later rather than spun on.
    void accept(Admit admit);
    void close();

private:
    struct Accepting;  // what a pending accept holds, so that it may outlive the listener
    std::shared_ptr<Accepting> accepting_;
    uint16_t port_ = 0;
};

// One client of a TCP end, made with std::make_shared. Its hooks are never called once it is closed.
class TcpClient : public std::enable_shared_from_this<TcpClient> {
public:
    // `maxUnsent`: the bytes it may leave unread before send() refuses more. Nagle's delay is off.
    TcpClient(asio::ip::tcp::socket socket, size_t maxUnsent);
    virtual ~TcpClient();
    TcpClient(const TcpClient &) = delete;
    TcpClient &operator=(const TcpClient &) = delete;

    // Reads what the client sends into received() until it ends its side or goes.
    void start();
    // `bytes` after those not yet out; false, and nothing queued, when that would leave more than
    // the bound unread: a client that does not read. A write that fails is told by ended() later.
    bool send(const std::string &bytes);
    // Nothing waits to go out.
    bool idle() const { return unsent_.empty(); }
    // What waits goes out, for `wait` at most, then the connection closes.
    void flushAndClose(std::chrono::milliseconds wait);
    void close();
    bool closed() const { return closed_; }

protected:
    virtual void received(const char *bytes, size_t size) = 0;
    // The client ended its side and may still read, or (`vanished`) its connection broke and is closed.
    virtual void ended(bool vanished) = 0;
    // What waited for the socket to take it went out.
    virtual void drained() {}

private:
    void read();
    void write();
    void lose();

    asio::ip::tcp::socket socket_;
    size_t maxUnsent_;
    std::array<char, 4096> buffer_{};
    std::string unsent_;
    bool waiting_ = false;  // for the socket to take more
    bool broken_ = false;   // a write failed: ended() is on its way
    bool closed_ = false;
};

}  // namespace emu

#endif
