// ranvale_check run on a run's own trace, as a program of its own: the emulator's CPU engine and
// the checker's capture library cannot share a process.
#ifndef SCENARIO_CHECKER_H
#define SCENARIO_CHECKER_H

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
    std::vector<CheckOutcome> checks;

    const CheckOutcome *find(const std::string &id) const;
};

// Runs `checker --json trace` and reads its report.
CheckerReport runChecker(const std::string &checker, const std::string &trace);

}  // namespace scenario

#endif
