// A built program running beside the test, for clients that talk to it while it runs.
#ifndef TESTS_SUPPORT_BACKGROUND_PROGRAM_H
#define TESTS_SUPPORT_BACKGROUND_PROGRAM_H

#include <sys/types.h>
#include <string>

#include "run_program.h"

namespace testsupport {

class BackgroundProgram {
public:
    // Starts `program` with the shell words `args`.
    BackgroundProgram(const std::string &program, const std::string &args);
    ~BackgroundProgram();  // kills it if still running
    BackgroundProgram(const BackgroundProgram &) = delete;
    BackgroundProgram &operator=(const BackgroundProgram &) = delete;

    // Standard error up to the first line holding `marker`, waiting up to `seconds`; that line,
    // or "" when it did not come.
    std::string waitForErrorLine(const std::string &marker, double seconds);
    // Waits up to `seconds` for at least `bytes` of standard output; false when they did not come.
    bool waitForOutput(size_t bytes, double seconds);
    // Sends `signal` to the program, as a shell's Ctrl-C or kill does.
    void signal(int signal);
    // Waits up to `seconds` for the exit; status -1 (and the program killed) when it did not.
    ProgramRun finish(double seconds);

private:
    void readSome(int timeoutMs);

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    ProgramRun run_;
};

// The first number after `prefix` in `text`, or 0.
int numberAfter(const std::string &text, const std::string &prefix);

}  // namespace testsupport

#endif
