// ranvale_check run on a run's own trace, as a program of its own: the emulator's CPU engine and
// the checker's capture library cannot share a process.
#ifndef SCENARIO_CHECKER_H
#define SCENARIO_CHECKER_H

#include <atomic>
#include <string>
#include <vector>

namespace scenario {

struct CheckOutcome {
    std::string id;       // "frames", "timing.period", ...
    std::string verdict;  // "pass", "fail" or "absent"
    std::string summary;
    bool deviates = false;  // the first deviation below was given
    double seconds = 0;     // its time in the trace
    std::string deviation;
};

struct CheckerReport {
    bool ran = false;   // the checker read the trace and judged it
    std::string error;  // why not, in one line
    int interruptedBy = 0;  // the signal that ended it, handed on from the program
    std::vector<CheckOutcome> checks;

    const CheckOutcome *find(const std::string &id) const;
};

// Runs `checker --json trace` and reads its report. `caught` is where the program's handler leaves
// a signal it took (0 while none): the signal is handed on to the checker, which then ends.
CheckerReport runChecker(const std::string &checker, const std::string &trace,
                         const std::atomic<int> *caught = nullptr);

}  // namespace scenario

#endif
