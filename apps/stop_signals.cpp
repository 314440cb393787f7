#include "apps/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

namespace apps {

namespace {

constexpr int64_t kRepeatNs = 1000000000;  // a signal sooner than this after the first repeats it

std::atomic<bool> gStop{false};
std::atomic<int> gSignal{0};
std::atomic<int64_t> gFirstNs{0};

char gScratch[4096];  // written before it is armed, read only by the handler
std::atomic<bool> gScratchArmed{false};

// The folder's files, then the folder, with calls a handler may make (getdents64, not readdir).
void removeScratch()
{
    struct Entry {
        uint64_t inode;
        int64_t offset;
        unsigned short length;
        unsigned char type;
        char name[1];
    };
    const int dir = ::open(gScratch, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        alignas(8) char block[4096];
        for (long n; (n = ::syscall(SYS_getdents64, dir, block, sizeof block)) > 0;) {
            for (long at = 0; at < n;) {
                const Entry *e = reinterpret_cast<const Entry *>(block + at);
                if (e->name[0] != '.') ::unlinkat(dir, e->name, 0);  // its own files, none hidden
                at += e->length;
            }
        }
        ::close(dir);
    }
    ::rmdir(gScratch);
}

int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

extern "C" void onStopSignal(int signal)
{
    const int savedErrno = errno;
    const int64_t now = monotonicNs();
    if (gSignal.load() == 0) {
        gFirstNs.store(now);
        gSignal.store(signal);
        gStop.store(true);
    } else if (now - gFirstNs.load() >= kRepeatNs) {
        // A person's second request: the default action, which ends the program at once.
        if (gScratchArmed.load()) removeScratch();
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
        raise(signal);  // held until the handler returns, then taken by the default action
    }
    errno = savedErrno;
}

const char *nameOf(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::string gEndLines[3];  // made before the handlers exist, only read by them

extern "C" void onEndSignal(int signal)
{
    for (size_t i = 0; i < 3; ++i)
        if (kEndSignals[i] == signal) {
            ssize_t written = ::write(STDERR_FILENO, gEndLines[i].data(), gEndLines[i].size());
            (void)written;  // nothing is left to tell a failed write to
        }
    _exit(128 + signal);
}

// A hang-up the program was started to ignore (nohup) stays ignored. An ignored Ctrl-C or SIGTERM
// is taken over all the same: a script's background job inherits SIGINT ignored and is still
// stopped by a kill -INT from the script that started it.
void takeOver(int signal, const struct sigaction &action)
{
    struct sigaction now {};
    if (signal == SIGHUP && sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) return;
    sigaction(signal, &action, nullptr);
}

}  // namespace

void stopOnSignals()
{
    static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                      std::atomic<int64_t>::is_always_lock_free,
                  "the flags are set from a signal handler");
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signal);  // one handler at a time
    // A write interrupted by the signal goes on, so it is not mistaken for a failed one.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) takeOver(signal, action);
}

const std::atomic<bool> *stopRequest() { return &gStop; }

void stopIfOutputFailed()
{
    // The stream's error mark stays set after a failed write, so a later call still sees it;
    // gSignal stays 0, which tells this stop from a signal's.
    if (std::ferror(stdout)) gStop.store(true, std::memory_order_relaxed);
}

void stopAfterFailedOutput() { gStop.store(true, std::memory_order_relaxed); }

int stopSignal() { return gSignal.load(); }

const std::atomic<int> *caughtSignal() { return &gSignal; }

const char *stopSignalName() { return nameOf(gSignal.load()); }

void removeOnAbruptEnd(const std::string &folder)
{
    gScratchArmed.store(false);
    if (folder.size() >= sizeof gScratch) return;
    folder.copy(gScratch, folder.size());
    gScratch[folder.size()] = '\0';
    gScratchArmed.store(true);
}

void forgetAbruptRemoval() { gScratchArmed.store(false); }

void endOnSignals(const std::string &programName)
{
    struct sigaction action {};
    action.sa_handler = onEndSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : kEndSignals) sigaddset(&action.sa_mask, signal);
    for (size_t i = 0; i < 3; ++i) {
        gEndLines[i] = programName + ": interrupted by " + nameOf(kEndSignals[i]) + "\n";
        takeOver(kEndSignals[i], action);
    }
}

}  // namespace apps
