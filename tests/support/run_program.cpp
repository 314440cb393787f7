/*
 * Runs a program through the shell, reading standard output from a pipe and standard error from a
 * temporary file, so neither stream can stall the other.
 */
#include "run_program.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testsupport {

ProgramRun runProgram(const std::string &program, const std::string &args)
{
    char errPath[] = "/tmp/ranvale_program_stderr_XXXXXX";
    const int fd = mkstemp(errPath);
    if (fd >= 0) close(fd);
    // Only the program's path is quoted; args stays bare for the shell to split and expand.
    const std::string command = "'" + program + "' " + args + " 2>'" + errPath + "'";

    ProgramRun run;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
        const int raw = pclose(pipe);
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    std::ifstream in(errPath);
    std::stringstream text;
    text << in.rdbuf();
    run.err = text.str();
    std::remove(errPath);
    return run;
}

}  // namespace testsupport
