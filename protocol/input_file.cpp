#include "protocol/input_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace protocol {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kRecheckMs = 250;  // for a signal another thread's handler took

// While a wait is under way, the stop signals are held and read from a signalfd, so one that comes
// before poll() is entered is not lost. Signals a program ignores (nohup's SIGHUP) stay ignored.
class SignalWait {
public:
    SignalWait(std::string path, const std::atomic<int> *caught) : path_(std::move(path)), caught_(caught) {}
    ~SignalWait()
    {
        if (fd_ < 0) return;
        ::close(fd_);
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);  // a signal held meanwhile goes to its handler now
    }
    SignalWait(const SignalWait &) = delete;
    SignalWait &operator=(const SignalWait &) = delete;

    // Until `fd` has bytes or its writer has gone.
    void until(int fd)
    {
        arm();
        for (;;) {
            if (caught_ && caught_->load() != 0) throw Interrupted(path_, caught_->load());
            pollfd fds[2] = {{fd, POLLIN, 0}, {fd_, POLLIN, 0}};
            const int ready = ::poll(fds, fd_ < 0 ? 1 : 2, kRecheckMs);
            if (ready < 0 && errno != EINTR) return;  // the read that follows says what is wrong
            if (ready <= 0) continue;
            if (fd_ >= 0 && (fds[1].revents & POLLIN)) {
                signalfd_siginfo info{};
                if (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                    throw Interrupted(path_, static_cast<int>(info.ssi_signo));
            }
            if (fds[0].revents) return;
        }
    }

private:
    void arm()
    {
        if (armed_) return;
        armed_ = true;
        sigset_t set;
        sigemptyset(&set);
        for (int signal : kStopSignals) {
            struct sigaction now {};
            if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&set, signal);
        }
        fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
        if (fd_ >= 0) pthread_sigmask(SIG_BLOCK, &set, &old_);
    }

    std::string path_;
    const std::atomic<int> *caught_;
    bool armed_ = false;
    int fd_ = -1;
    sigset_t old_{};
};

// Opens without blocking; a FIFO is then waited on until its writer has written or gone.
int openWaiting(const std::string &path, SignalWait &wait)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) {
        try {
            wait.until(fd);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    return fd;
}

}  // namespace

Interrupted::Interrupted(const std::string &path, int signal)
    : std::runtime_error(path + ": interrupted by " + signalName(signal) + " while waiting for its writer"),
      signal_(signal)
{}

std::string signalName(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
    }
}

int openInput(const std::string &path, const std::atomic<int> *caught)
{
    SignalWait wait(path, caught);
    const int fd = openWaiting(path, wait);
    if (fd < 0) return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

InputText readInput(const std::string &path, size_t maxBytes, const std::atomic<int> *caught)
{
    InputText in;
    SignalWait wait(path, caught);
    const int fd = openWaiting(path, wait);
    if (fd < 0) {
        in.error = errno;
        return in;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        in.text.reserve(std::min(static_cast<size_t>(info.st_size), maxBytes + 1));
    char block[65536];
    try {
        for (;;) {
            const size_t room = std::min(sizeof block, maxBytes + 1 - in.text.size());
            const ssize_t n = ::read(fd, block, room);
            if (n > 0) {
                in.text.append(block, static_cast<size_t>(n));
                if (in.text.size() > maxBytes) {
                    in.tooLarge = true;
                    break;
                }
            } else if (n == 0) {
                break;
            } else if (errno == EAGAIN) {
                wait.until(fd);  // a writer that has not written yet
            } else if (errno != EINTR) {
                in.error = errno;
                break;
            }
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    // What a pipe's doubling left over, not the byte or so a file's reservation did (a copy of it all).
    if (in.text.capacity() > in.text.size() + in.text.size() / 4 + 4096) in.text.shrink_to_fit();
    return in;
}

}  // namespace protocol
