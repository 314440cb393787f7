/*
 * Runs a child process with its standard output and error on pipes and gathers both texts in run_
 * for tests to wait on. The wait methods and finish take data in through readSome, so the pipes
 * are emptied only while one of them is running. finish comes last: it collects the exit status,
 * or kills the child at the deadline, and gives up pid_. The destructor does the killing when
 * finish was not called.
 */
#include "background_program.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace testsupport {

BackgroundProgram::BackgroundProgram(const std::string &program, const std::string &args)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        // exec replaces the shell, so pid_ is the program itself and signal() reaches it. args is
        // left unquoted for the shell to split.
        execl("/bin/sh", "sh", "-c", ("exec '" + program + "' " + args).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // With its own write ends open, the parent would not see end of file.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

BackgroundProgram::~BackgroundProgram()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

void BackgroundProgram::readSome(int timeoutMs)
{
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(p, 2, timeoutMs) <= 0) return;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        // A closed pipe with no data left may report POLLHUP alone; read then returns 0 and the
        // stream is closed.
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = read(p[i].fd, buffer, sizeof buffer);
        if (n > 0) (i == 0 ? run_.out : run_.err).append(buffer, size_t(n));
        else if (i == 0) {
            close(out_);
            out_ = -1;
        } else {
            close(err_);
            err_ = -1;
        }
    }
}

std::string BackgroundProgram::waitForErrorLine(const std::string &marker, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const size_t at = run_.err.find(marker);
        if (at != std::string::npos) {
            const size_t begin = run_.err.rfind('\n', at);
            const size_t stop = run_.err.find('\n', at);
            // A line counts once its newline has arrived, so a half-read line is not returned.
            if (stop != std::string::npos)
                return run_.err.substr(begin == std::string::npos ? 0 : begin + 1,
                                       stop - (begin == std::string::npos ? 0 : begin + 1));
        }
        if (std::chrono::steady_clock::now() > end || (out_ < 0 && err_ < 0)) return "";
        readSome(20);
    }
}

bool BackgroundProgram::waitForOutput(size_t bytes, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (run_.out.size() < bytes && out_ >= 0 && std::chrono::steady_clock::now() < end) readSome(20);
    return run_.out.size() >= bytes;
}

void BackgroundProgram::signal(int signal)
{
    if (pid_ > 0) kill(pid_, signal);
}

ProgramRun BackgroundProgram::finish(double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while ((out_ >= 0 || err_ >= 0) && std::chrono::steady_clock::now() < end) readSome(20);
    int raw = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) readSome(20);
    if (done == pid_) {
        // Death by a signal reports -1, as a timeout does.
        run_.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    } else {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        run_.status = -1;
    }
    // The child has been reaped and its number may be reused, so the destructor must not signal
    // it.
    pid_ = -1;
    return run_;
}

int numberAfter(const std::string &text, const std::string &prefix)
{
    const size_t at = text.find(prefix);
    // A missing prefix and a number that is really 0 both give 0.
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + prefix.size());
}

}  // namespace testsupport
