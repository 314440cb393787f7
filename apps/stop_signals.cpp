/*
 * Turns SIGINT, SIGTERM and SIGHUP into a lock-free flag that a run polls through stopRequest(),
 * with the signal's number kept beside it for the exit status and its name.
 */
#include "apps/stop_signals.h"

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <initializer_list>

namespace apps {

namespace {

std::atomic<bool> gStop{false};
volatile std::sig_atomic_t gSignal = 0;

extern "C" void onStopSignal(int signal)
{
    gSignal = signal;
    gStop.store(true, std::memory_order_relaxed);
}

}  // namespace

void stopOnSignals()
{
    static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // A write interrupted by the signal goes on, so it is not mistaken for a failed one.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

const std::atomic<bool> *stopRequest() { return &gStop; }

void stopIfOutputFailed()
{
    // The stream's error mark stays set after a failed write, so a later call still sees it;
    // gSignal stays 0, which tells this stop from a signal's.
    if (std::ferror(stdout)) gStop.store(true, std::memory_order_relaxed);
}

int stopSignal() { return gSignal; }

const char *stopSignalName()
{
    switch (gSignal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

}  // namespace apps
