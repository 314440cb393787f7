// Running figures of a monitored stream: counts, the interval between lines, the last readings.
#ifndef MONITOR_STATISTICS_H
#define MONITOR_STATISTICS_H

#include <cstddef>
#include <deque>
#include <string>

#include "monitor/decoder.h"

namespace monitor {

class Statistics {
public:
    explicit Statistics(size_t recentReadings = 24) : recentLimit_(recentReadings) {}

    // Returns the interval since the previous complete line, or a negative value when there is none.
    double add(const Line &line);
    // The stream broke off (device gone): the next line starts no interval.
    void breakSequence() { haveLast_ = false; }

    size_t lines() const { return lines_; }        // complete lines, valid or not
    size_t readings() const { return readings_; }  // valid lines
    size_t malformed() const { return malformed_; }
    size_t joined() const { return joined_; }
    size_t intervals() const { return intervals_; }
    double intervalMean() const { return mean_; }
    double intervalSpread() const;  // standard deviation, 0 with fewer than two intervals
    double intervalMin() const { return min_; }
    double intervalMax() const { return max_; }
    const std::deque<double> &recent() const { return recent_; }

private:
    size_t recentLimit_;
    size_t lines_ = 0, readings_ = 0, malformed_ = 0, joined_ = 0, intervals_ = 0;
    bool haveLast_ = false;
    double lastEnd_ = 0;
    double mean_ = 0, m2_ = 0, min_ = 0, max_ = 0;
    std::deque<double> recent_;
};

// The last readings as one row of block characters, lowest to highest of the row:
// "0.30 ▁▂▃▅▇█ 4.00 m". Empty when there are none.
std::string terminalChart(const std::deque<double> &readings);

// "lines 12, malformed 1, interval 1.742 s ± 0.002 s against 1.742 s (+0.0 %), last 12: <chart>";
// `expectedSeconds` 0 leaves the comparison out, `timed` false says the input carried no times.
std::string statusLine(const Statistics &stats, double expectedSeconds, bool timed);

}  // namespace monitor

#endif
