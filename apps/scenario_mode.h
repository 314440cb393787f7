// --scenario FILE in the programs that run the firmware: the scenario gives the run its stimulus,
// faults and duration, and its expectations judge the run; --junit FILE writes the verdicts for CI.
#ifndef APPS_SCENARIO_MODE_H
#define APPS_SCENARIO_MODE_H

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/program.h"
#include "platform/sim/board.h"
#include "scenario/judge.h"
#include "scenario/scenario.h"
#include "sim/run.h"

namespace apps {

struct ScenarioOptions {
    std::string file;   // --scenario
    std::string junit;  // --junit
};

// Adds --scenario and --junit, and refuses beside --scenario the options the scenario gives.
void addScenarioOptions(Program &program, ScenarioOptions &options);

class ScenarioMode {
public:
    ScenarioMode(Program &program, const ScenarioOptions &options);
    ~ScenarioMode();
    ScenarioMode(const ScenarioMode &) = delete;
    ScenarioMode &operator=(const ScenarioMode &) = delete;

    bool active() const { return !options_.file.empty(); }
    // Reads the scenario and makes sure the JUnit file can be written and that the scene it names
    // and the trace `setup` asks for suit the run. On failure returns the program's exit status
    // (2), the reason said and, for a bad scenario, the JUnit file written; throws UsageError for
    // an output onto the scenario's scene.
    std::optional<int> open(const sim::RunSetup &setup);
    // Right before the run: the scenario's stimulus, faults and duration, its judge on the UART's
    // bytes after the program's own callbacks, and a trace for the checker when it needs one.
    void configure(sim::RunSetup &setup);
    // After configure(), once the board exists: its first use of each register rule the part
    // forbids goes to the judge as it happens, the instruction named by `symbolAt` where given.
    void watch(simboard::Board &board, std::function<std::string(uint32_t pc)> symbolAt = {});
    // Told of each expectation as it fails, from inside the run as its evidence comes and after it
    // (scenario::Judge::onFailure); given before configure().
    void onFailure(std::function<void(const scenario::Result &)> heard) { failed_ = std::move(heard); }
    // After the run, its outputs closed: the checker on the trace, a verdict per expectation on
    // standard error, the JUnit file. `outputFault`: an output of the run that could not be
    // written, which stopped it (the run's case is then in error). Returns the exit status: 0 all
    // met, 1 not (or an output failed), 128 + a signal.
    int finish(const sim::RunReport &report, const std::string &outputFault = "");

    // A verdict as standard error shows it, in one line whatever its name and message hold:
    // "FAILED NAME: MESSAGE".
    static std::string verdictText(const scenario::Result &result);

private:
    Program &program_;
    const ScenarioOptions &options_;
    std::unique_ptr<scenario::Scenario> scenario_;
    std::unique_ptr<scenario::Judge> judge_;
    std::function<void(const scenario::Result &)> failed_;
    std::string trace_;      // the trace the checker reads
    std::string traceDir_;   // a folder of our own for it, removed at the end
};

}  // namespace apps

#endif
