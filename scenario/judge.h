// The verdicts of a scenario's expectations, reached as the run's UART bytes come: the stream cut
// into lines and diagnosed by the serial monitor's own code, each expectation decided at the
// virtual time its evidence is complete.
#ifndef SCENARIO_JUDGE_H
#define SCENARIO_JUDGE_H

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "monitor/decoder.h"
#include "monitor/diagnosis.h"
#include "scenario/checker.h"
#include "scenario/scenario.h"
#include "sim/distance_lines.h"

namespace scenario {

struct Result {
    enum class Outcome { met, failed, error };
    std::string name;
    std::string kind;      // the expectation's key, "run" for the run itself, "scenario" for the file
    size_t fileLine = 0;   // 0: not from the file
    Outcome outcome = Outcome::error;
    double seconds = 0;      // virtual time of the verdict
    std::string message;     // what the evidence showed, with that time
    double hostSeconds = 0;  // host time from the run's start to the verdict
};

const char *outcomeName(Result::Outcome outcome);  // "met", "FAILED", "ERROR"

// What the judge needs of the runner's report.
struct RunEnding {
    double seconds = 0;               // virtual time the run stopped
    size_t lines = 0;                 // distance lines the runner counted
    std::vector<std::string> faults;  // each fault that stopped or marred the run, in one line
    std::string interruptedBy;        // the signal that ended it early, if one did
    std::string outputFault;          // the output that could not be written, which ended it early
    // Register use the part forbids, by rule: how often, and the rule's count with its first instance
    // in one line ("1 unkeyed write (UART0 PWREN ...)").
    std::array<uint64_t, simboard::kRegisterRules> registerUses{};
    std::array<std::string, simboard::kRegisterRules> registerText;
};

// The name of the case that stands for the run itself.
extern const char kRunCase[];

class Judge {
public:
    explicit Judge(const Scenario &scenario);

    // One UART character as it left the wire. Those after the duration are not looked at.
    void byte(const sim::TimedByte &b);
    // The first use of a register rule the part forbids, as the board finds it at `seconds`: a
    // finding on that rule is decided then. Those after the duration are not looked at.
    void registerUse(const simboard::RegisterUse &first, double seconds);
    // The duration has passed: the runner may stop.
    bool over() const { return over_; }
    // The run is over: every expectation still open is decided at its end.
    void finish(const RunEnding &ending);
    // The checker's report on the run's trace, after finish().
    void checked(const CheckerReport &report);

    // Told of each expectation as it fails, when it is decided: from byte() while the run goes
    // on, from finish() and checked() after it. The verdicts are the same whoever listens.
    void onFailure(std::function<void(const Result &)> heard) { failed_ = std::move(heard); }

    // The run's case first, then every expectation in the file's order.
    std::vector<Result> results() const;
    bool allMet() const;

private:
    struct Open {
        const Expectation *e = nullptr;
        bool decided = false;
        Result result;
        size_t seen = 0;        // lines, intervals or matches so far
        double low = 0, high = 0;  // the intervals' range so far
        std::string tail;       // the end of the stream, for a text across bytes
    };

    void decide(Open &o, Result::Outcome outcome, double seconds, const std::string &message);
    void line(const monitor::Line &line);
    void lineFor(Open &o, const monitor::Line &line, size_t number);
    void closeSpan(Open &o);
    void text(Open &o, const sim::TimedByte &b);
    void finding(const monitor::Diagnosis &d);
    void interval(Open &o, double interval, double seconds, const std::string &where);

    const Scenario &scenario_;
    std::chrono::steady_clock::time_point start_;
    std::vector<Open> open_;
    Result run_;
    monitor::LineDecoder decoder_;
    monitor::Diagnoser diagnoser_;
    std::deque<double> byteTimes_;  // the last line's worth of characters
    size_t lineCount_ = 0;          // complete lines
    bool haveLineEnd_ = false;
    double lastLineEnd_ = 0;
    bool over_ = false;
    double end_ = 0;
    std::function<void(const Result &)> failed_;
};

}  // namespace scenario

#endif
