/*
 * Keeps the running figures of a stream in constant memory, apart from a bounded queue of recent
 * readings, and renders them as one line of text. Each decoded line goes through add();
 * statusLine() then reads the totals and has terminalChart() draw the queue.
 */
#include "monitor/statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace monitor {

double Statistics::add(const Line &line)
{
    if (line.verdict == Verdict::joinedMidLine) ++joined_;
    if (line.malformed()) ++malformed_;
    if (line.valid()) {
        ++readings_;
        recent_.push_back(line.distance);
        if (recent_.size() > recentLimit_) recent_.pop_front();
    }
    // An incomplete line leaves lastEnd_ alone, so the next interval runs from the last complete
    // line.
    if (!line.complete()) return -1;
    ++lines_;
    double interval = -1;
    if (haveLast_) {
        interval = line.seconds - lastEnd_;
        ++intervals_;
        // For intervals 1 and 3 the mean goes from 1 to 2 and m2_ becomes 2 * (3 - 2) = 2, a
        // spread of sqrt(2 / 1) = 1.41.
        const double delta = interval - mean_;  // Welford's running mean and variance
        mean_ += delta / static_cast<double>(intervals_);
        m2_ += delta * (interval - mean_);
        // The first interval replaces the initial 0, which would otherwise remain the minimum.
        min_ = intervals_ == 1 ? interval : std::min(min_, interval);
        max_ = intervals_ == 1 ? interval : std::max(max_, interval);
    }
    haveLast_ = true;
    lastEnd_ = line.seconds;
    return interval;
}

double Statistics::intervalSpread() const
{
    // Divides by n - 1, the sample deviation, hence the need for two intervals.
    return intervals_ < 2 ? 0.0 : std::sqrt(m2_ / static_cast<double>(intervals_ - 1));
}

std::string terminalChart(const std::deque<double> &readings)
{
    if (readings.empty()) return "";
    static const char *const kBlocks[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                          "\u2585", "\u2586", "\u2587", "\u2588"};
    const auto [lo, hi] = std::minmax_element(readings.begin(), readings.end());
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ", *lo);
    std::string out = text;
    for (double r : readings) {
        // In a row from 0.30 to 4.00, 1.30 gives 1.00 / 3.70 * 7 = 1.89, so level 2. Equal
        // readings would divide by zero and take the middle level 3.
        const int level = *hi > *lo ? static_cast<int>(std::lround((r - *lo) / (*hi - *lo) * 7)) : 3;
        out += kBlocks[level];
    }
    std::snprintf(text, sizeof text, " %.2f m", *hi);
    return out + text;
}

std::string statusLine(const Statistics &stats, double expectedSeconds, bool timed)
{
    char text[160];
    std::snprintf(text, sizeof text, "lines %zu, malformed %zu", stats.lines(), stats.malformed());
    std::string out = text;
    if (!timed) {
        out += ", no times in the input";
    } else if (stats.intervals() > 0) {
        std::snprintf(text, sizeof text, ", interval %.3f s \u00b1 %.3f s", stats.intervalMean(),
                      stats.intervalSpread());
        out += text;
        if (expectedSeconds > 0) {
            // A mean of 1.760 s against 1.742 s prints as +1.0 %.
            std::snprintf(text, sizeof text, " against %.3f s (%+.1f %%)", expectedSeconds,
                          (stats.intervalMean() / expectedSeconds - 1) * 100);
            out += text;
        }
    }
    if (!stats.recent().empty()) {
        std::snprintf(text, sizeof text, ", last %zu: ", stats.recent().size());
        out += text + terminalChart(stats.recent());
    }
    return out;
}

}  // namespace monitor
