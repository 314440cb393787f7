#include "bounded_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

constexpr double kCatchGraceSeconds = 10;

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string scratchFile(const char *what)
{
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/ranvale_bounded_" + what + "_XXXXXX";
    // mkstemp replaces the X's in place and creates the file, which reserves the name; the child
    // later reopens it by path.
    const int fd = mkstemp(&path[0]);
    if (fd >= 0) close(fd);
    return path;
}

// True once `pid` runs `program` and has a handler for `sig`: a signal sent before would meet the
// default action (or the test's own handlers before the exec), a race of the test's, not a fault
// of the program.
bool runs(pid_t pid, const std::string &program)
{
    char exe[PATH_MAX], real[PATH_MAX];
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    return n > 0 && realpath(program.c_str(), real) && std::string(exe, static_cast<size_t>(n)) == real;
}

bool catches(pid_t pid, const std::string &program, int sig)
{
    if (!runs(pid, program)) return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1u;
    return false;
}

// True once `pid` runs `program` asleep in a system call (state S of its main thread in /proc):
// waiting for an input, or for the end of the wait it was given.
bool asleep(pid_t pid, const std::string &program)
{
    if (!runs(pid, program)) return false;
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');  // the name in parentheses may hold spaces
    return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'S';
}

}  // namespace

std::string BoundedRun::ending() const
{
    // Tested first because a timed-out run keeps status -1 and signal 0, and would otherwise read
    // as "exit -1".
    if (timedOut) return "still running after " + std::to_string(seconds) + " s (killed)";
    if (signal) return "killed by signal " + std::to_string(signal);
    return "exit " + std::to_string(status);
}

BoundedRun runBounded(const BoundedCommand &command)
{
    BoundedRun run;
    const std::string outPath = command.stdoutPath.empty() ? scratchFile("out") : command.stdoutPath;
    const std::string errPath = scratchFile("err");
    std::vector<char *> argv;
    for (const std::string &a : command.argv) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    const auto begin = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);  // its own group, so that a kill reaches whatever it started
        const int in = open(command.stdinPath.c_str(), O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    auto elapsed = [&]() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    };
    int raw = 0;
    rusage usage{};
    bool signalled = command.signal == 0;
    for (;;) {
        const pid_t done = wait4(pid, &raw, WNOHANG, &usage);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        // A program that never catches the signal gets it all the same, a while later.
        if (!signalled && command.signalWhenAsleep) {
            if (asleep(pid, command.argv[0])) {
                kill(pid, command.signal);
                signalled = true;
            }
        } else if (!signalled && elapsed() >= command.signalAfter &&
            (catches(pid, command.argv[0], command.signal) || elapsed() >= command.signalAfter + kCatchGraceSeconds)) {
            kill(pid, command.signal);
            signalled = true;
        }
        if (elapsed() > command.seconds) {
            run.timedOut = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            wait4(pid, &raw, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.seconds = elapsed();
    run.peakKilobytes = usage.ru_maxrss;
    if (!run.timedOut) {
        if (WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
        if (WIFSIGNALED(raw)) run.signal = WTERMSIG(raw);
    }
    if (command.stdoutPath.empty()) {
        run.out = slurp(outPath);
        std::remove(outPath.c_str());
    }
    run.err = slurp(errPath);
    std::remove(errPath.c_str());
    return run;
}

}  // namespace testsupport
