// One monitoring run: bytes in, lines decoded, figures kept, findings named, every output written.
// The program supplies the bytes and their times, from a port, standard input or a capture.
#ifndef MONITOR_SESSION_H
#define MONITOR_SESSION_H

#include <cstdio>
#include <string>
#include <vector>

#include "monitor/byte_capture.h"
#include "monitor/decoder.h"
#include "monitor/diagnosis.h"
#include "monitor/output.h"
#include "monitor/plot.h"
#include "monitor/run_end.h"
#include "monitor/statistics.h"

namespace monitor {

struct SessionSettings {
    DiagnosisSettings diagnosis;
    double startEpoch = 0;      // host time of second 0
    bool timed = true;          // false: the input carries no times (bare bytes replayed)
    bool json = false;          // JSON lines instead of the human view
    bool liveStatus = false;    // redraw the status line under the view (a terminal)
    size_t chartReadings = 24;  // readings in the status line's chart
    size_t lineLimit = 0;       // stop taking bytes after this many complete lines; 0: no limit
    bool plot = false;          // keep the points of a plot (at most kMaxPlotPoints, thinned evenly)
};

// A run's plot keeps no more points than a picture can show; past this it keeps every other one.
constexpr size_t kMaxPlotPoints = 20000;
// And no more outages: past this, each two next to each other are drawn as one.
constexpr size_t kMaxPlotOutages = 2000;
// Findings kept to be looked at after the run; every one is counted and shown as it comes.
constexpr size_t kKeptDiagnoses = 1000;

class Session {
public:
    Session(const SessionSettings &settings, FILE *view, CsvWriter *csv, ByteCaptureWriter *record);

    // Each returns false when an output could not be written; error() then says which and why.
    // Times are taken to the microsecond, as a capture keeps them, so that its replay gives the
    // same intervals. The bytes after the line limit are neither looked at nor recorded.
    bool bytes(const std::string &data, double seconds);
    bool tick(double seconds);  // time passes: the silence check, and the status line
    bool gone(double seconds, const std::string &why, bool waiting);
    bool back(double seconds, const std::string &what);
    // The end of input or of the run, whatever carries the input: a line under way that is right
    // so far was left there, no fault (only a device that goes away cuts one). `end` says why,
    // in the JSON summary and the capture's last row.
    bool finish(double seconds, RunEnd end);

    const Statistics &statistics() const { return stats_; }
    // The first kKeptDiagnoses findings; diagnosisCount() counts them all.
    const std::vector<Diagnosis> &diagnoses() const { return diagnoses_; }
    size_t diagnosisCount() const { return diagnosisCount_; }
    const std::vector<PlotPoint> &plotPoints() const { return plot_; }
    const std::vector<PlotOutage> &plotOutages() const { return outages_; }
    size_t outageCount() const { return outageCount_; }  // every time the device went away
    bool wentAway() const { return wentAway_; }
    // Why the device last went away: "/dev/ttyUSB0: hung up".
    const std::string &goneWhy() const { return goneWhy_; }
    // The line limit is reached: later bytes are not looked at.
    bool done() const { return settings_.lineLimit > 0 && stats_.lines() >= settings_.lineLimit; }
    const std::string &error() const { return error_; }
    // 0 every line valid and nothing named; 1 a finding, a malformed line or a lost device.
    int exitStatus() const;
    std::string summary() const;

private:
    bool handle(std::vector<Line> &lines, std::vector<Diagnosis> &found);
    bool emit(std::vector<Diagnosis> &found);
    bool show(const std::string &text);
    bool redrawStatus();
    void keepPlotPoint(PlotPoint point);
    void keepOutage(double gone);

    SessionSettings settings_;
    FILE *view_;
    CsvWriter *csv_;
    ByteCaptureWriter *record_;
    LineDecoder decoder_;
    Statistics stats_;
    Diagnoser diagnoser_;
    std::vector<Diagnosis> diagnoses_;
    size_t diagnosisCount_ = 0;
    std::vector<PlotPoint> plot_;
    size_t plotStride_ = 1;  // of the lines that could be points, one in this many is kept
    size_t plotSkipped_ = 0;
    std::vector<PlotOutage> outages_;
    bool outageOpen_ = false;  // the device is away: the last outage has no back yet
    bool breakNext_ = false;   // the next point kept comes after an outage
    size_t outageCount_ = 0;
    bool wentAway_ = false;
    std::string goneWhy_;
    bool statusShown_ = false;
    std::string error_;
};

}  // namespace monitor

#endif
