/*
 * Runs loopback TCP on asio callbacks: a listener passes each accepted socket to its hook, and a
 * client reads in a loop while its output drains from one string queue. Pending handlers hold a
 * shared pointer to the state they use, which keeps it alive until they have run. Closing sets a
 * flag first, which later handlers check before going on.
 */
#include "emu/tcp_end.h"

#include <poll.h>

#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "protocol/input_error.h"

namespace emu {

using asio::ip::tcp;

namespace {

// How long a listener whose accept failed waits before it tries again.
constexpr std::chrono::milliseconds kAcceptRetry(10);

bool wouldBlock(const asio::error_code &ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

}  // namespace

struct TcpListener::Accepting : std::enable_shared_from_this<Accepting> {
    explicit Accepting(asio::io_context &context) : acceptor(context), retry(context) {}

    void next()
    {
        acceptor.async_accept([self = shared_from_this()](const asio::error_code &ec, tcp::socket socket) {
            if (self->closed) return;
            if (!ec) {
                self->admit(std::move(socket));
                // The hook may close the listener, so the flag is read again before the next
                // accept.
                if (!self->closed) self->next();
                return;
            }
            self->retry.expires_after(kAcceptRetry);
            self->retry.async_wait([self](const asio::error_code &e) {
                if (!e && !self->closed) self->next();
            });
        });
    }

    tcp::acceptor acceptor;
    asio::steady_timer retry;
    Admit admit;
    bool closed = false;
};

TcpListener::TcpListener(asio::io_context &context, const std::string &option, uint16_t port, int backlog)
    : accepting_(std::make_shared<Accepting>(context))
{
    tcp::acceptor &acceptor = accepting_->acceptor;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    asio::error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(backlog, ec);
    // Read back from the socket, since a request for port 0 gets one the system chose.
    if (!ec) port_ = acceptor.local_endpoint(ec).port();
    if (ec) throw protocol::InputError(option + ": port " + std::to_string(port) + " on 127.0.0.1: " + ec.message());
}

TcpListener::~TcpListener() { close(); }

void TcpListener::accept(Admit admit)
{
    accepting_->admit = std::move(admit);
    accepting_->next();
}

void TcpListener::close()
{
    accepting_->closed = true;  // a retry under way finds it so when it fires
    asio::error_code ec;
    accepting_->acceptor.close(ec);
}

TcpClient::TcpClient(tcp::socket socket, size_t maxUnsent) : socket_(std::move(socket)), maxUnsent_(maxUnsent)
{
    asio::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // Writes take what the socket has room for and return; the rest waits for the reactor.
    socket_.non_blocking(true, ec);
}

TcpClient::~TcpClient() { close(); }

void TcpClient::start() { read(); }

void TcpClient::read()
{
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const asio::error_code &ec, size_t n) {
        if (self->closed_) return;
        // Bytes are delivered before the error is looked at, and received() may close the client,
        // hence the second check.
        if (n > 0) self->received(self->buffer_.data(), n);
        if (self->closed_) return;
        if (!ec) self->read();
        else if (ec == asio::error::eof) self->ended(false);  // it said all it will; it may still read
        else self->lose();
    });
}

bool TcpClient::send(const std::string &bytes)
{
    // A closed or broken client swallows the bytes and reports true; false is kept for a full
    // queue.
    if (closed_ || broken_) return true;
    // With a bound of 100 and 80 bytes unsent, 20 more are taken and 21 refused whole.
    if (unsent_.size() + bytes.size() > maxUnsent_) return false;
    unsent_ += bytes;
    // While a wait is pending, its handler will write these bytes too, so no second wait is
    // started.
    if (!waiting_) write();
    return true;
}

void TcpClient::write()
{
    while (!unsent_.empty()) {
        asio::error_code ec;
        // A failed write_some returns 0, so nothing is erased; a partial write leaves the rest at
        // the front.
        unsent_.erase(0, socket_.write_some(asio::buffer(unsent_), ec));
        if (!ec) continue;
        if (wouldBlock(ec)) {
            waiting_ = true;
            socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const asio::error_code &e) {
                self->waiting_ = false;
                if (self->closed_) return;
                if (e) return self->lose();
                self->write();
                // Only output that had to wait leads to drained(); a send() the socket takes at
                // once does not. The write() above may have started another wait, hence the empty
                // test.
                if (!self->closed_ && !self->broken_ && self->unsent_.empty()) self->drained();
            });
        } else {
            // Told from the reactor, not from inside the sender's own call.
            broken_ = true;
            asio::post(socket_.get_executor(), [self = shared_from_this()] { self->lose(); });
        }
        return;
    }
}

// Blocks the calling thread, polling for room instead of using the reactor. Whatever is still
// unsent at the deadline or after a failed write is dropped by close().
void TcpClient::flushAndClose(std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!closed_ && !broken_ && !unsent_.empty()) {
        asio::error_code ec;
        unsent_.erase(0, socket_.write_some(asio::buffer(unsent_), ec));
        if (!ec) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (!wouldBlock(ec) || left <= 0) break;
        pollfd room{socket_.native_handle(), POLLOUT, 0};
        ::poll(&room, 1, static_cast<int>(left));
    }
    close();
}

void TcpClient::close()
{
    if (closed_) return;
    closed_ = true;
    asio::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
}

void TcpClient::lose()
{
    // Closing comes before ended(), so the hook finds closed() true and a repeated loss is not
    // reported twice.
    if (closed_) return;
    close();
    ended(true);
}

}  // namespace emu
