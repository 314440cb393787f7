#include "emu/serial_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "emu/tcp_end.h"
#include "protocol/input_error.h"
#include "protocol/timing.h"

namespace emu {

namespace {

// What a client typed is read and dropped this much at a time.
constexpr size_t kReadChunk = 1024;
// Bytes handed over and not yet delivered, at most: over a minute of the board's wire.
constexpr size_t kMaxHandedOver = size_t(64) << 10;
static_assert(kMaxHandedOver >= 60 * protocol::kUartBaud / protocol::kUartCharBits, "a minute of the wire fits");
// How often the pseudo-terminal is looked at; how long a client typing faster than a chunk waits.
constexpr std::chrono::milliseconds kTick(10);

// The terminal's speed code of the board's baud rate.
constexpr speed_t terminalSpeed(uint32_t baud)
{
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
    }
}
static_assert(terminalSpeed(protocol::kUartBaud) != B0, "a baud rate the terminal has a speed for");
static_assert(protocol::kUartDataBits == 8 && !protocol::kUartParity && protocol::kUartStopBits == 1,
              "the terminal is set to 8N1 below");

// The terminal side closed and opened by us alone: raw, at the board's line settings, for
// whoever opens it next, and nothing left in its input that a late reader would get.
bool resetTerminal(const char *path)
{
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    termios t{};
    bool ok = ::tcgetattr(fd, &t) == 0;
    if (ok) {
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, terminalSpeed(protocol::kUartBaud));
        ::cfsetospeed(&t, terminalSpeed(protocol::kUartBaud));
        t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | CSTOPB)) | CS8 | CLOCAL | CREAD;
        ok = ::tcsetattr(fd, TCSANOW, &t) == 0;
    }
    ::tcflush(fd, TCIFLUSH);
    ::close(fd);
    return ok;
}

}  // namespace

// One end of the port; every call after construction runs on the clients' thread.
class SerialServer::End {
public:
    virtual ~End() = default;
    virtual void start() = 0;
    virtual void deliver(const std::vector<uint8_t> &bytes) = 0;
    // Stops every wait, so that the thread's loop runs out.
    void shut()
    {
        shut_ = true;
        stopWaiting();
    }
    bool hasClient() const { return client_.load(std::memory_order_relaxed); }

protected:
    virtual void stopWaiting() = 0;
    void noteClient(bool present) { client_.store(present, std::memory_order_relaxed); }
    // A handler that completed before the shut, but runs after it, must not wait again.
    bool isShut() const { return shut_; }

private:
    bool shut_ = false;
    std::atomic<bool> client_{false};  // read by the board's thread
};

namespace {

class PtyEnd final : public SerialServer::End {
public:
    PtyEnd(asio::io_context &io, int master) : tick_(io), master_(master) {}
    ~PtyEnd() override
    {
        if (master_ >= 0) ::close(master_);
    }
    PtyEnd(const PtyEnd &) = delete;
    PtyEnd &operator=(const PtyEnd &) = delete;

    int master() const { return master_; }
    void setTerminal(std::string path) { terminal_ = std::move(path); }

    void start() override { watch(); }
    void deliver(const std::vector<uint8_t> &bytes) override
    {
        if (!look()) return;  // nobody has the terminal open: lost, as on a wire with nothing attached
        // A reader that does not read loses what does not fit.
        if (::write(master_, bytes.data(), bytes.size()) < 0) return;
    }
    void stopWaiting() override { tick_.cancel(); }

private:
    void watch()
    {
        look();
        tick_.expires_after(kTick);
        tick_.async_wait([this](const asio::error_code &ec) {
            if (!ec && !isShut()) watch();
        });
    }
    // Whether some program has the terminal open (no hang-up); what it typed is dropped, one
    // chunk a look, so a writer that never stops only fills the terminal's buffer.
    bool look()
    {
        pollfd p{master_, POLLIN, 0};
        ::poll(&p, 1, 0);
        const bool present = !(p.revents & POLLHUP);
        if (present && (p.revents & POLLIN)) {
            std::array<char, kReadChunk> sink;
            if (::read(master_, sink.data(), sink.size()) < 0) return present;
        }
        if (present_ && !present) resetTerminal(terminal_.c_str());  // what the last reader left unread goes
        present_ = present;
        noteClient(present);
        return present;
    }

    asio::steady_timer tick_;
    int master_;
    std::string terminal_;
    bool present_ = false;
};

class TcpEnd final : public SerialServer::End {
public:
    // A crowd connecting at once finds room in the queue instead of its connections dropped.
    TcpEnd(asio::io_context &io, uint16_t port)
        : listener_(io, "--serial", port, asio::socket_base::max_listen_connections)
    {}
    uint16_t port() const { return listener_.port(); }

    void start() override
    {
        listener_.accept([this](asio::ip::tcp::socket socket) { admit(std::move(socket)); });
    }
    void deliver(const std::vector<uint8_t> &bytes) override
    {
        for (auto it = clients_.begin(); it != clients_.end();) {
            asio::error_code ec;
            // Non-blocking: a client that does not read loses what does not fit.
            (*it)->socket.write_some(asio::buffer(bytes), ec);
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) it = drop(it);
            else ++it;
        }
    }
    void stopWaiting() override
    {
        listener_.close();
        for (auto it = clients_.begin(); it != clients_.end();) it = drop(it);
    }

private:
    struct Client {
        explicit Client(asio::ip::tcp::socket s) : socket(std::move(s)), pause(socket.get_executor()) {}
        asio::ip::tcp::socket socket;
        asio::steady_timer pause;
        std::array<char, kReadChunk> sink{};
    };
    using Clients = std::list<std::shared_ptr<Client>>;

    void admit(asio::ip::tcp::socket socket)
    {
        asio::error_code ec;
        // One beyond the bound gets the end of the stream at once instead of waiting in vain.
        if (clients_.size() >= SerialServer::kMaxClients) {
            socket.close(ec);
            return;
        }
        socket.non_blocking(true, ec);
        clients_.push_back(std::make_shared<Client>(std::move(socket)));
        noteClient(true);
        read(clients_.back());
    }
    void read(const std::shared_ptr<Client> &client)
    {
        client->socket.async_read_some(asio::buffer(client->sink),
                                       [this, client](const asio::error_code &ec, size_t n) {
                                           if (ec == asio::error::operation_aborted) return;
                                           if (ec == asio::error::eof)
                                               return;  // half-closed: it has said all it will, and reads on
                                           if (ec) {
                                               forget(client);
                                               return;
                                           }
                                           if (n < client->sink.size()) {
                                               read(client);
                                               return;
                                           }
                                           // Typing faster than a chunk a tick: the client waits, and its input costs
                                           // the board nothing.
                                           client->pause.expires_after(kTick);
                                           client->pause.async_wait([this, client](const asio::error_code &e) {
                                               if (!e) read(client);
                                           });
                                       });
    }
    Clients::iterator drop(Clients::iterator it)
    {
        asio::error_code ec;
        (*it)->pause.cancel();
        (*it)->socket.close(ec);
        const auto next = clients_.erase(it);
        noteClient(!clients_.empty());
        return next;
    }
    void forget(const std::shared_ptr<Client> &client)
    {
        for (auto it = clients_.begin(); it != clients_.end(); ++it) {
            if (*it == client) {
                drop(it);
                return;
            }
        }
    }

    TcpListener listener_;
    Clients clients_;
};

}  // namespace

// The clients' thread and what it serves; the end goes before the context it was made on.
// Not on the live ends' reactor (emu/live_ends.h): that runs on the board's thread, which no client may hold up.
struct SerialServer::Io {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::unique_ptr<End> end;
    std::thread thread;
    // The board's bytes on their way to the clients' thread. One delivery waits at most, so a
    // thread that falls behind (clients that do not read, a pace faster than they take) costs a
    // bounded buffer and the oldest bytes, as a wire loses what nobody takes in time.
    std::mutex handOverLock;
    std::vector<uint8_t> handedOver;
    bool deliveryWaits = false;

    void deliver()
    {
        std::vector<uint8_t> bytes;
        {
            const std::lock_guard<std::mutex> hold(handOverLock);
            bytes.swap(handedOver);
            deliveryWaits = false;
        }
        end->deliver(bytes);
    }
};

SerialServer::SerialServer(std::unique_ptr<Io> io) : io_(std::move(io)) {}

std::unique_ptr<SerialServer> SerialServer::openPty(const std::string &linkPath)
{
    auto io = std::make_unique<Io>();
    auto end = std::make_unique<PtyEnd>(io->context, ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    const int master = end->master();
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        throw protocol::InputError(std::string("--serial pty: no pseudo-terminal: ") + std::strerror(errno));
    const char *name = ::ptsname(master);
    if (!name || !resetTerminal(name))
        throw protocol::InputError(std::string("--serial pty: the pseudo-terminal cannot be set up: ") +
                                   std::strerror(errno));
    end->setTerminal(name);
    if (!linkPath.empty()) {
        struct stat st;
        if (::lstat(linkPath.c_str(), &st) == 0) throw protocol::InputError("--serial-link: '" + linkPath + "' exists");
        if (::symlink(name, linkPath.c_str()) != 0)
            throw protocol::InputError("--serial-link: '" + linkPath + "': " + std::strerror(errno));
    }
    std::unique_ptr<SerialServer> server(new SerialServer(std::move(io)));
    server->name_ = name;
    server->link_ = linkPath;
    server->io_->end = std::move(end);
    server->io_->end->start();
    server->io_->thread = std::thread([context = &server->io_->context] { context->run(); });
    return server;
}

std::unique_ptr<SerialServer> SerialServer::listenTcp(uint16_t port)
{
    auto io = std::make_unique<Io>();
    auto end = std::make_unique<TcpEnd>(io->context, port);
    std::unique_ptr<SerialServer> server(new SerialServer(std::move(io)));
    server->port_ = end->port();
    server->name_ = "127.0.0.1:" + std::to_string(server->port_);
    server->io_->end = std::move(end);
    server->io_->end->start();
    server->io_->thread = std::thread([context = &server->io_->context] { context->run(); });
    return server;
}

SerialServer::~SerialServer()
{
    End *end = io_->end.get();
    asio::post(io_->context, [end] { end->shut(); });  // after every delivery handed on before
    io_->work.reset();
    if (io_->thread.joinable()) io_->thread.join();
    if (!link_.empty()) ::unlink(link_.c_str());
}

bool SerialServer::hasClient() const { return io_->end->hasClient(); }

void SerialServer::serve(double virtualNow)
{
    std::vector<uint8_t> due;
    while (!queue_.empty() && queue_.front().seconds <= virtualNow) {
        due.push_back(queue_.front().value);
        queue_.pop_front();
    }
    if (due.empty()) return;
    const std::lock_guard<std::mutex> hold(io_->handOverLock);
    std::vector<uint8_t> &pending = io_->handedOver;
    pending.insert(pending.end(), due.begin(), due.end());
    if (pending.size() > kMaxHandedOver)
        pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(kMaxHandedOver));
    if (io_->deliveryWaits) return;
    io_->deliveryWaits = true;
    Io *io = io_.get();
    asio::post(io_->context, [io] { io->deliver(); });
}

}  // namespace emu
