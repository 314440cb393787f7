// Ctrl-C, a kill or a hang-up end a run of the programs that run the firmware as its last line
// would: the handler only raises a flag that the run polls, so the files are flushed and closed
// and the report is printed before the program exits with 128 + the signal, as the shell expects.
//
// A second signal ends the program at once, but only a second or more after the first: one sooner
// is the same request delivered twice (GNU timeout signals the program, then its process group,
// microseconds apart), and ending on it would lose the report the first one asked for.
#ifndef APPS_STOP_SIGNALS_H
#define APPS_STOP_SIGNALS_H

#include <atomic>
#include <string>

namespace apps {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP.
void stopOnSignals();
// Raised by the first of those signals, or by stopIfOutputFailed(); for the run setup's interrupt.
const std::atomic<bool> *stopRequest();
// After a write to standard output: once it has failed (its reader gone, the disk full) the run
// stops, as nothing after it can be shown and a run until stopped would never end.
void stopIfOutputFailed();
// Another output of the run failed: the run stops as it does for standard output.
void stopAfterFailedOutput();
// The signal that raised it, 0 while none came.
int stopSignal();
// The same, for a wait for an input (protocol::readInput) that a signal before it must end too.
const std::atomic<int> *caughtSignal();
// "SIGINT", "SIGTERM" or "SIGHUP".
const char *stopSignalName();

// The program's scratch folder (a scenario's trace for its checker): a second signal, ending the
// program at once, removes it and the files in it first.
void removeOnAbruptEnd(const std::string &folder);
// It is removed in the ordinary way from now on.
void forgetAbruptRemoval();

// For a program with nothing to finish (ranvale_check): SIGINT, SIGTERM and SIGHUP end it at once,
// with "NAME: interrupted by SIGINT" and 128 + the signal, instead of the default action's silence.
void endOnSignals(const std::string &programName);

}  // namespace apps

#endif
