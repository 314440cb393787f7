/*
 * Runs ranvale_check as a child process on a trace and turns its JSON report into a CheckerReport.
 * runChecker() spawns it with both output streams on pipes, readBoth() drains them while handing
 * on a signal the program took, and the exit status then decides whether the text is parsed at
 * all. A report has `ran` set only after the whole JSON was read; otherwise `error` or
 * `interruptedBy` tells why.
 */
#include "scenario/checker.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

extern char **environ;

namespace scenario {

namespace {

constexpr size_t kMaxReportBytes = 64 << 20;  // the checker's JSON of any trace a scenario can make

// Text without a newline is taken whole, since find() then gives npos. Past 300 bytes the line is
// cut there and "..." added, so the result is at most 303 bytes.
std::string firstLine(const std::string &text)
{
    std::string line = text.substr(0, text.find('\n'));
    if (line.size() > 300) line.replace(300, std::string::npos, "...");
    return line;
}

constexpr int kSignalLookMs = 100;  // how soon a signal the program took reaches the checker

// The program's standard output and error, read together so that neither pipe fills; a signal the
// program takes meanwhile is handed on to `pid` once, and returned.
int readBoth(int out, int err, std::string &stdoutText, std::string &stderrText, pid_t pid,
             const std::atomic<int> *caught)
{
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string *texts[2] = {&stdoutText, &stderrText};
    int open = 2;
    int forwarded = 0;
    char buffer[65536];
    while (open > 0) {
        // The flag is looked at before each poll(), and poll() wakes every 100 ms when there is a
        // flag, so a signal is noticed even while the checker writes nothing. Once `forwarded` is
        // nonzero the kill() is not repeated.
        if (caught && !forwarded && (forwarded = caught->load()) != 0) ::kill(pid, forwarded);
        if (::poll(fds, 2, caught ? kSignalLookMs : -1) < 0) {
            if (errno == EINTR) continue;
            return forwarded;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // poll() skips a negative descriptor, so a stream that ended no longer wakes the
                // loop while the other is still read.
                fds[i].fd = -1;
                --open;
                continue;
            }
            // Past the bound the bytes are still read but dropped: a checker blocked on a full
            // pipe would never exit.
            if (texts[i]->size() < kMaxReportBytes) texts[i]->append(buffer, static_cast<size_t>(n));
        }
    }
    return forwarded;
}

}  // namespace

// The pointer leads into `checks` and holds only while that vector is unchanged; null when no
// check has this id.
const CheckOutcome *CheckerReport::find(const std::string &id) const
{
    for (const CheckOutcome &c : checks)
        if (c.id == id) return &c;
    return nullptr;
}

CheckerReport runChecker(const std::string &checker, const std::string &trace, const std::atomic<int> *caught)
{
    CheckerReport report;
    if (caught && (report.interruptedBy = caught->load()) != 0) return report;  // not started for nothing
    int out[2], err[2];
    // Close-on-exec keeps the four pipe ends themselves out of the checker; the copies that dup2
    // puts on its standard output and error stay open.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        report.error = std::string("no pipe for ranvale_check: ") + std::strerror(errno);
        return report;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        report.error = std::string("no pipe for ranvale_check: ") + std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return report;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> args = {checker, "--json", trace};
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    // argv points into the strings of `args`, which therefore must stay alive and unaltered until
    // posix_spawn() returns.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn() returns the error number itself, which is why the message below uses `spawned`
    // and not errno.
    const int spawned = ::posix_spawn(&pid, checker.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    std::string stdoutText, stderrText;
    // Our own write ends had to be closed first: with them open the pipes would never report their
    // end and readBoth() would not return.
    if (spawned == 0) report.interruptedBy = readBoth(out[0], err[0], stdoutText, stderrText, pid, caught);
    ::close(out[0]);
    ::close(err[0]);
    if (spawned != 0) {
        report.error = "cannot run " + checker + ": " + std::strerror(spawned);
        return report;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A checker that had its say before the signal reached it has a whole report.
    if (report.interruptedBy && (!WIFEXITED(status) || WEXITSTATUS(status) > 1)) return report;
    report.interruptedBy = 0;
    // Status 0 and 1 both come with a report to read, 1 included; a higher status or a death by
    // signal leaves only standard error to explain it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        const std::string why = firstLine(stderrText);
        report.error = WIFEXITED(status)
                           ? "ranvale_check ended with status " + std::to_string(WEXITSTATUS(status)) +
                                 (why.empty() ? "" : ": " + why)
                           : "ranvale_check was killed by signal " + std::to_string(WTERMSIG(status));
        return report;
    }
    try {
        // Broken JSON, a missing key and a value of the wrong type all throw from the same
        // exception family, so one catch turns each into `error`. Checks read before the throw
        // stay in the list, but `ran` stays false.
        const nlohmann::json json = nlohmann::json::parse(stdoutText);
        for (const nlohmann::json &c : json.at("checks")) {
            CheckOutcome o;
            o.id = c.at("id").get<std::string>();
            o.verdict = c.at("verdict").get<std::string>();
            o.summary = c.at("summary").get<std::string>();
            const nlohmann::json &deviations = c.at("deviations");
            // Only the first deviation is kept; the rest of the list is ignored.
            if (!deviations.empty()) {
                o.deviates = true;
                o.seconds = deviations.front().at("seconds").get<double>();
                o.deviation = deviations.front().at("text").get<std::string>();
            }
            report.checks.push_back(std::move(o));
        }
    } catch (const nlohmann::json::exception &e) {
        report.error = std::string("ranvale_check's report is not what it writes: ") + e.what();
        return report;
    }
    report.ran = true;
    return report;
}

}  // namespace scenario
