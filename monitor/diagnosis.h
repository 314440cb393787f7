// What the stream says about the board, in plain words, as soon as the evidence is there.
#ifndef MONITOR_DIAGNOSIS_H
#define MONITOR_DIAGNOSIS_H

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "monitor/decoder.h"

namespace monitor {

enum class Finding {
    controllerInHigh,  // every reading 11.2390: no answer, or the first object out of range
    controllerInLow,   // every reading 0.00000
    noData,            // silence
    notLines,          // bytes, but no valid line among them
    periodOff,         // lines come at the wrong pace
    spike,             // one reading far from the one before
};

// The plain words of a finding, as shown to the user.
const char *findingText(Finding finding);
// One word for CSV and JSON: "controller-in-high", "controller-in-low", "no-data", "not-lines",
// "period-off", "spike".
const char *findingKey(Finding finding);

struct Diagnosis {
    Finding finding;
    double seconds = 0;  // when the evidence was complete
    std::string detail;  // the figures behind it, e.g. "median interval 1.900 s"
};

struct DiagnosisSettings {
    double periodSeconds = 0;       // expected interval between lines; 0: not checked
    double periodTolerance = 0.02;  // relative
    double silenceSeconds = 5;      // no byte for this long
    double spikeMetres = 1.0;       // a larger jump between two readings is a spike; 0: not checked
    size_t faultRun = 3;            // readings in a row of a fault value before it is named
    size_t periodWindow = 3;        // intervals whose median is held against the period
};

class Diagnoser {
public:
    explicit Diagnoser(const DiagnosisSettings &settings) : settings_(settings) {}

    // `count` bytes arrived at `seconds`.
    void bytes(size_t count, double seconds);
    void line(const Line &line, std::vector<Diagnosis> &out);
    // Time passes without bytes: the silence check.
    void tick(double seconds, std::vector<Diagnosis> &out);
    // The device is gone: silence is then no finding; it counts again from `seconds` when it is back.
    void pause() { paused_ = true; }
    void resume(double seconds);
    // The end of the run: a short run that was all fault values or all noise is still named.
    void finish(double seconds, std::vector<Diagnosis> &out);

    size_t fired() const { return fired_; }

private:
    void fire(Finding finding, double seconds, const std::string &detail, std::vector<Diagnosis> &out);

    DiagnosisSettings settings_;
    size_t fired_ = 0;
    bool paused_ = false;
    double lastByte_ = 0;
    bool silenceNamed_ = false;
    size_t bytesSinceValid_ = 0;
    bool notLinesNamed_ = false;
    bool anyValid_ = false;
    size_t totalBytes_ = 0;
    size_t highRun_ = 0, lowRun_ = 0;
    bool highNamed_ = false, lowNamed_ = false;
    size_t readings_ = 0;
    bool havePrevious_ = false;
    double previous_ = 0;
    std::string previousText_;
    bool haveLineEnd_ = false;
    double lastLineEnd_ = 0;
    std::deque<double> intervals_;
    bool periodNamed_ = false;
};

}  // namespace monitor

#endif
