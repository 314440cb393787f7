// Runs a built program under a time limit, with its peak memory measured as the kernel counts it
// (the resident set, not the address space a program may reserve).
#ifndef TESTS_SUPPORT_BOUNDED_RUN_H
#define TESTS_SUPPORT_BOUNDED_RUN_H

#include <string>
#include <vector>

namespace testsupport {

struct BoundedCommand {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::string stdinPath = "/dev/null";
    std::string stdoutPath;  // empty: captured
    double seconds = 60;     // killed past this
    int signal = 0;          // sent once after signalAfter seconds and its handler installed, when not 0
    double signalAfter = 0;
    bool signalWhenAsleep = false;  // instead: once it runs the program, asleep in a system call
};

struct BoundedRun {
    int status = -1;  // exit status; -1 when it did not exit
    int signal = 0;   // the signal that ended it, 0 when it exited
    bool timedOut = false;
    double seconds = 0;
    long peakKilobytes = 0;  // the largest resident set of it and its children
    std::string out, err;

    // How it ended, for messages: "exit 2", "killed by signal 11", "still running after 60 s".
    std::string ending() const;
};

BoundedRun runBounded(const BoundedCommand &command);

}  // namespace testsupport

#endif
