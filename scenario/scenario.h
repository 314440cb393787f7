// A scenario: what the board meets over a stretch of virtual time, and what its output must show,
// each expectation named so that a CI report can list it as a test case.
#ifndef SCENARIO_SCENARIO_H
#define SCENARIO_SCENARIO_H

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/diagnosis.h"
#include "platform/sim/peripheral.h"
#include "protocol/input_error.h"
#include "sim/scene.h"
#include "sim/wire_faults.h"

namespace scenario {

// A scenario file that cannot be run: "FILE: line N: what is wrong", one line whatever the file
// or its name held (control bytes shown as \xNN), with the line at fault and the scenario's name
// for a report of it.
class ScenarioError : public protocol::InputError {
public:
    ScenarioError(const std::string &what, const std::string &path, size_t line = 0, std::string name = "");
    size_t line() const { return line_; }  // 0: no line of the file is at fault
    // The file's `name` when it could be read, else the file's name without its folder and .yaml.
    const std::string &scenarioName() const { return name_; }

private:
    size_t line_;
    std::string name_;
};

// The longest run a scenario may ask for: a day of virtual time.
constexpr double kMaxDurationSeconds = 86400;
// Bounds that keep a hostile file's reading and judging small.
constexpr size_t kMaxFileBytes = 1 << 20;
constexpr size_t kMaxExpectations = 1000;
constexpr size_t kMaxSteps = 100000;
constexpr size_t kMaxObjects = 64;
constexpr size_t kMaxTextBytes = 1024;
constexpr size_t kMaxSceneCells = 1000000;  // steps times objects: aliases repeat a list for free
// The checker reads the whole trace of a run: an hour of it is a few MB and well within its bounds.
constexpr double kMaxCheckedSeconds = 3600;

// A tolerance: an absolute amount in the figure's unit, or a fraction of the expected value.
struct Tolerance {
    double amount = 0;
    bool relative = false;

    double around(double expected) const { return relative ? amount * expected : amount; }
};

struct Expectation {
    enum class Kind {
        line,           // line N shows ...
        lines,          // every line between two times shows ...
        appears,        // a text appears on the UART
        never,          // a text never appears on the UART
        finding,        // a finding of the serial monitor or of the board's registers fires, or does not
        period,         // every interval between two lines
        byteInterval,   // every interval between two characters of a line
        check,          // ranvale_check's checks on the run's trace
    };

    std::string name;
    size_t fileLine = 0;  // where it stands in the scenario file
    Kind kind = Kind::line;

    // line, lines
    size_t lineNumber = 0;  // from 1
    double from = 0, to = 0;
    bool byText = false;  // the number field equals `text`; otherwise `distance` within `tolerance`
    double distance = 0;
    // appears, never, and the number field of line/lines
    std::string text;
    // finding: the serial monitor's, or (registerFinding) register use the part forbids
    monitor::Finding finding = monitor::Finding::controllerInHigh;
    bool registerFinding = false;
    simboard::RegisterRule rule = simboard::RegisterRule::configuredWhileEnabled;
    bool fires = true;
    // period, byteInterval (seconds); distance (metres)
    double seconds = 0;
    Tolerance tolerance;
    // check: the checks by name, every one when empty; whether they hold
    std::vector<std::string> checks;
    bool holds = true;
};

struct Scenario {
    std::string path;  // as given
    std::string name;  // its `name`, or the file's stem
    double durationSeconds = 0;
    sim::Scene scene{sim::defaultScene()};
    std::string sceneFile;  // the scene file it names, as it was read (the folder's name before it); empty: none
    sim::ChipPresence chip = sim::ChipPresence::ok;
    sim::WireFaultPlan faults;  // the wire's faults and the chip's power events
    // The serial monitor's diagnosis of the stream: the pass period it holds lines to and the
    // spike threshold (the rest as the monitor's).
    monitor::DiagnosisSettings diagnosis = defaultDiagnosis();
    std::vector<Expectation> expectations;

    // The checker's expectations need a trace of the run.
    bool needsTrace() const;
    // An expectation names the register rule: its finding is no fault of the run.
    bool expects(simboard::RegisterRule rule) const;

    // The monitor's settings with the protocol's pass period.
    static monitor::DiagnosisSettings defaultDiagnosis();
};

// "line", "lines", "appears", "never", "finding", "period", "byte-interval", "check": the key
// that names the kind in the file.
const char *kindKey(Expectation::Kind kind);

// Reads and checks a scenario file; a scene file it names is read relative to its folder (an
// absolute name is refused: the scenario and its scenes move together). Throws ScenarioError, or
// protocol::Interrupted for a signal while a FIFO waits for its writer (`caught` as
// protocol::readInput takes it).
Scenario readScenarioFile(const std::string &path, const std::atomic<int> *caught = nullptr);
// The same from the file's text; `folder` is where a named scene file is looked for.
Scenario parseScenario(std::string_view text, const std::string &path, const std::string &folder,
                       const std::atomic<int> *caught = nullptr);

}  // namespace scenario

#endif
