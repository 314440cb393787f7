// Runs a built program as a user would, for tests of the command-line programs.
#ifndef TESTS_SUPPORT_RUN_PROGRAM_H
#define TESTS_SUPPORT_RUN_PROGRAM_H

#include <string>

namespace testsupport {

struct ProgramRun {
    int status = -1;  // exit status, -1 when the program did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs `program` with the shell words `args` and collects both output streams and the exit status.
ProgramRun runProgram(const std::string &program, const std::string &args);

}  // namespace testsupport

#endif
