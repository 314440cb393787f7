/*
 * Offers timed UART bytes to outside readers, through a pseudo-terminal or a TCP port on the
 * loopback address. openPty() or listenTcp() makes the server in one of the two forms, and serve()
 * then takes the bytes due by the given virtual time from the queue and hands them to whichever
 * form is open. The descriptors are non-blocking, so a slow reader loses bytes and does not hold
 * up the simulation; sent_ and dropped_ keep the tally. Connections and hang-ups are noticed only
 * inside serve(), so it needs calling even when no bytes are due.
 */
#include "apps/serial_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "protocol/timing.h"

namespace apps {

namespace {

// The terminal's speed code of the board's baud rate.
constexpr speed_t terminalSpeed(uint32_t baud)
{
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    // B0 stands for "no such speed" here, and the assertion below turns it into a build error.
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
        // Clears the character size, parity and second stop bit, then sets eight bits. CLOCAL
        // ignores the modem lines and CREAD enables the receiver.
        t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | CSTOPB)) | CS8 | CLOCAL | CREAD;
        ok = ::tcsetattr(fd, TCSANOW, &t) == 0;
    }
    ::tcflush(fd, TCIFLUSH);
    ::close(fd);
    return ok;
}

}  // namespace

std::unique_ptr<SerialServer> SerialServer::openPty(const std::string &linkPath, std::string &error)
{
    // Owned from the start, so each early return below closes the descriptor through the
    // destructor.
    std::unique_ptr<SerialServer> port(new SerialServer);
    port->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port->master_ < 0 || ::grantpt(port->master_) != 0 || ::unlockpt(port->master_) != 0) {
        error = std::string("--serial pty: no pseudo-terminal: ") + std::strerror(errno);
        return nullptr;
    }
    const char *name = ::ptsname(port->master_);
    if (!name || !resetTerminal(name)) {
        error = std::string("--serial pty: the pseudo-terminal cannot be set up: ") + std::strerror(errno);
        return nullptr;
    }
    port->name_ = name;
    if (!linkPath.empty()) {
        struct stat st;
        // lstat also finds a dangling link, so nothing already at that path is replaced.
        if (::lstat(linkPath.c_str(), &st) == 0) {
            error = "--serial-link: '" + linkPath + "' exists";
            return nullptr;
        }
        if (::symlink(name, linkPath.c_str()) != 0) {
            error = "--serial-link: '" + linkPath + "': " + std::strerror(errno);
            return nullptr;
        }
        // Recorded only after the link was made, because the destructor unlinks whatever link_
        // names.
        port->link_ = linkPath;
    }
    return port;
}

std::unique_ptr<SerialServer> SerialServer::listenTcp(uint16_t tcpPort, std::string &error)
{
    std::unique_ptr<SerialServer> port(new SerialServer);
    port->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (port->listener_ < 0) {
        error = std::string("--serial: no socket: ") + std::strerror(errno);
        return nullptr;
    }
    // Lets the port be bound again while old connections on it are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(port->listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(tcpPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(port->listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(port->listener_, 8) != 0) {
        error = "--serial: port " + std::to_string(tcpPort) + " on 127.0.0.1: " + std::strerror(errno);
        return nullptr;
    }
    // With port 0 the system picks a free one, so the real number is read back for port_ and
    // name_.
    socklen_t len = sizeof a;
    ::getsockname(port->listener_, reinterpret_cast<sockaddr *>(&a), &len);
    port->port_ = ntohs(a.sin_port);
    port->name_ = "127.0.0.1:" + std::to_string(port->port_);
    return port;
}

SerialServer::~SerialServer()
{
    for (int fd : clients_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
    if (master_ >= 0) ::close(master_);
    if (!link_.empty()) ::unlink(link_.c_str());
}

void SerialServer::serve(double virtualNow)
{
    std::vector<uint8_t> due;
    // Stops at the first byte not yet due, which relies on the queue being in time order: with
    // bytes at 0.1, 0.2 and 0.3 s and a virtual time of 0.2, the first two go out.
    while (!queue_.empty() && queue_.front().seconds <= virtualNow) {
        due.push_back(queue_.front().value);
        queue_.pop_front();
    }
    if (master_ >= 0) servePty(due);
    else serveTcp(due);
}

void SerialServer::servePty(const std::vector<uint8_t> &bytes)
{
    pollfd p{master_, POLLIN | POLLOUT, 0};
    ::poll(&p, 1, 0);
    // Hang-up: no process has the terminal open.
    const bool present = !(p.revents & POLLHUP);
    if (p.revents & POLLIN) {
        char sink[256];  // what a terminal types: the firmware reads nothing
        while (::read(master_, sink, sizeof sink) > 0) {}
    }
    // Done only when a reader has just left, not on each call without one. It also restores the
    // raw line settings that reader may have changed.
    if (readerPresent_ && !present) resetTerminal(name_.c_str());  // what the last reader left unread goes
    readerPresent_ = present;
    // Tested after the poll, so a reader's coming and going is tracked in quiet periods too.
    if (bytes.empty()) return;
    if (!present) {
        dropped_ += bytes.size();
        return;
    }
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    // The write may be partial: of 100 bytes with 60 accepted, 60 count as sent and 40 as dropped.
    // An error counts them all as dropped.
    const size_t written = n > 0 ? size_t(n) : 0;
    sent_ += written;
    dropped_ += bytes.size() - written;  // a reader that does not read loses what does not fit
}

void SerialServer::serveTcp(const std::vector<uint8_t> &bytes)
{
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        // A new client gets the bytes of this call onwards, and none from before it connected.
        clients_.push_back(fd);
    }
    for (size_t i = 0; i < clients_.size();) {
        const int fd = clients_[i];
        char sink[256];
        ssize_t r;
        while ((r = ::recv(fd, sink, sizeof sink, 0)) > 0) {}
        // After the input is drained, 0 means the peer closed its side, while EAGAIN only means
        // that nothing more is waiting.
        bool gone = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        if (!gone && !bytes.empty()) {
            // MSG_NOSIGNAL makes a closed connection return an error; without it SIGPIPE could end
            // the program.
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) gone = true;
            const size_t written = n > 0 ? size_t(n) : 0;
            // Counted per client: 10 bytes taken by two clients add 20.
            sent_ += written;
            dropped_ += bytes.size() - written;
        }
        if (gone) {
            ::close(fd);
            // The next client moves into slot i, so the index stays put here and advances only
            // when a client is kept.
            clients_.erase(clients_.begin() + long(i));
        } else {
            ++i;
        }
    }
    if (clients_.empty()) dropped_ += bytes.size();
}

}  // namespace apps
