/*
 * Turns the monitored stream into named findings, appended to the caller's vector as soon as their
 * evidence is complete. Received bytes feed the silence clock, decoded lines feed the fault-value,
 * spike, noise and pace checks, and ticks notice silence. Most conditions keep a "named" flag, so
 * a lasting one is reported once and can be reported again after it has cleared. Times come in
 * from the caller and no clock is read here, so the calls have to share one time base. The closing
 * call comes last, because it judges runs too short for the thresholds used while running.
 */
#include "monitor/diagnosis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/counted.h"
#include "protocol/expected.h"
#include "protocol/line.h"
#include "protocol/timing.h"

namespace monitor {

namespace {

// Takes a copy, so sorting leaves the caller's arrival order alone, and needs at least one value.
// With the default window of three the middle one wins: 1.7, 1.8 and 5.0 give 1.8, so a single
// late line does not shift the result. An even count averages the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "every reading (4) was ", or of a run of one, "the one reading was ".
std::string everyReading(size_t readings)
{
    return readings == 1 ? "the one reading was " : "every reading (" + std::to_string(readings) + ") was ";
}

}  // namespace

const char *findingText(Finding finding)
{
    switch (finding) {
    // The text is built on the first call and kept in a static, because the returned pointer has
    // to stay valid after the function returns. A local string would leave it dangling.
    case Finding::controllerInHigh: {
        // The chip's time of flight saturates at its top: an echo too far reads as no answer does.
        static const std::string text = "no answer from the chip, or nothing within " + protocol::rangeEndText() +
                                        " m: controller-in reads high (chip unpowered, not connected, or not "
                                        "driving), or the first object is at " +
                                        protocol::rangeEndText() + " m or beyond";
        return text.c_str();
    }
    case Finding::controllerInLow: return "controller-in stuck low";
    case Finding::noData: return "no data: check the port, the TX wire and that the board runs";
    case Finding::notLines: {
        static const std::string text =
            "bytes do not form lines: check the baud rate (" + std::to_string(protocol::kUartBaud) + ")";
        return text.c_str();
    }
    case Finding::periodOff: return "pass period off: check the MCU clock";
    case Finding::spike: return "spike";
    }
    return "?";
}

const char *findingKey(Finding finding)
{
    switch (finding) {
    case Finding::controllerInHigh: return "controller-in-high";
    case Finding::controllerInLow: return "controller-in-low";
    case Finding::noData: return "no-data";
    case Finding::notLines: return "not-lines";
    case Finding::periodOff: return "period-off";
    case Finding::spike: return "spike";
    }
    return "?";
}

// Every finding goes through here, so the count matches what was appended. `out` is added to,
// never cleared.
void Diagnoser::fire(Finding finding, double seconds, const std::string &detail, std::vector<Diagnosis> &out)
{
    out.push_back(Diagnosis{finding, seconds, detail});
    ++fired_;
}

void Diagnoser::bytes(size_t count, double seconds)
{
    // An empty read must not restart the silence clock, or a port polled without result would
    // never count as silent.
    if (count == 0) return;
    lastByte_ = seconds;
    silenceNamed_ = false;
    totalBytes_ += count;
}

// Restarting the silence clock here keeps the time away from being counted as silence. The
// intervals already gathered stay in the window.
void Diagnoser::resume(double seconds)
{
    paused_ = false;
    lastByte_ = seconds;
    silenceNamed_ = false;
    haveLineEnd_ = false;  // an interval across the gap measures the gap, not the board
}

void Diagnoser::tick(double seconds, std::vector<Diagnosis> &out)
{
    // Once named, a silence stays quiet until bytes arrive or the device comes back. The clock
    // starts at 0, so a run that never receives a byte is measured from time 0.
    if (paused_ || silenceNamed_ || seconds - lastByte_ < settings_.silenceSeconds) return;
    silenceNamed_ = true;
    char detail[64];
    // The silence as far as it is evidence, the same whenever the check comes to look.
    std::snprintf(detail, sizeof detail, "nothing for %.1f s", settings_.silenceSeconds);
    // With the last byte at 12.0 s and a limit of 5 s, a check at 17.3 s still stamps the finding
    // 17.0 s.
    fire(Finding::noData, lastByte_ + settings_.silenceSeconds, detail, out);  // when it became evidence
}

void Diagnoser::line(const Line &line, std::vector<Diagnosis> &out)
{
    char detail[128];
    bytesSinceValid_ += line.bytes.size();  // counted as decoded: a valid line later in the same read does not count
    if (line.valid()) {
        bytesSinceValid_ = 0;
        notLinesNamed_ = false;
        anyValid_ = true;
        ++readings_;
        // Fault values are recognised by their exact text, not by comparing doubles.
        const bool high = line.number == protocol::controllerInHighText();
        const bool low = line.number == protocol::controllerInLowText();
        // A malformed line does not reach these counters, so it neither extends nor breaks a run.
        // A different valid reading sets the run back to 0 and, just below, lets the next run be
        // named anew.
        highRun_ = high ? highRun_ + 1 : 0;
        lowRun_ = low ? lowRun_ + 1 : 0;
        if (!high) highNamed_ = false;
        if (!low) lowNamed_ = false;
        if (highRun_ >= settings_.faultRun && !highNamed_) {
            highNamed_ = true;
            fire(Finding::controllerInHigh, line.seconds,
                 protocol::counted(highRun_, "reading") + " in a row of " + protocol::controllerInHighText(), out);
        }
        if (lowRun_ >= settings_.faultRun && !lowNamed_) {
            lowNamed_ = true;
            fire(Finding::controllerInLow, line.seconds,
                 protocol::counted(lowRun_, "reading") + " in a row of " + protocol::controllerInLowText(), out);
        }
        // Fault values have their own finding; a jump into or out of one is not a spike.
        if (!high && !low) {
            // The comparison is with the last reading that was no fault value, however many fault
            // values or malformed lines lie between. It moves on after a spike too: 1.2, 4.0, 1.2
            // with a limit of 1 m gives two spikes, one out and one back.
            if (havePrevious_ && settings_.spikeMetres > 0 &&
                std::fabs(line.distance - previous_) > settings_.spikeMetres) {
                std::snprintf(detail, sizeof detail, "%s m to %s m, a jump of %.5f m", previousText_.c_str(),
                              line.number.c_str(), std::fabs(line.distance - previous_));
                fire(Finding::spike, line.seconds, detail, out);
            }
            havePrevious_ = true;
            previous_ = line.distance;
            previousText_ = line.number;
        }
    } else if (bytesSinceValid_ >= 2 * protocol::kLineBytes && !notLinesNamed_) {
        // Two lines' worth of bytes has to pass first, so joining the stream in the middle of a
        // line is not taken for a wrong baud rate.
        notLinesNamed_ = true;
        fire(Finding::notLines, line.seconds, protocol::counted(bytesSinceValid_, "byte") + " without a valid line", out);
    }

    // Pace depends on complete(), not valid(). An incomplete line leaves the last end time as it
    // was, so the next interval spans it.
    if (!line.complete()) return;
    if (haveLineEnd_ && settings_.periodSeconds > 0) {
        intervals_.push_back(line.seconds - lastLineEnd_);
        if (intervals_.size() > settings_.periodWindow) intervals_.pop_front();
        // No verdict before the window is full; from then on the oldest interval drops out as a
        // new one enters.
        if (intervals_.size() == settings_.periodWindow) {
            const double m = median(std::vector<double>(intervals_.begin(), intervals_.end()));
            // The deviation is relative: a median of 1.9 s against 1.742 s is +9.1 %, well outside
            // a tolerance of 0.02.
            const bool off = std::fabs(m / settings_.periodSeconds - 1) > settings_.periodTolerance;
            if (off && !periodNamed_) {
                std::snprintf(detail, sizeof detail, "median interval %.3f s against %.3f s (%+.1f %%)", m,
                              settings_.periodSeconds, (m / settings_.periodSeconds - 1) * 100);
                fire(Finding::periodOff, line.seconds, detail, out);
            }
            // Follows the latest verdict, so a pace that returns within tolerance and drifts off
            // again is named again.
            periodNamed_ = off;
        }
    }
    haveLineEnd_ = true;
    lastLineEnd_ = line.seconds;
}

// Names what line() could not yet. The named flags keep a finding already given from being
// repeated here.
void Diagnoser::finish(double seconds, std::vector<Diagnosis> &out)
{
    char detail[128];
    // A run as long as the count of valid readings means that no other value was ever read. This
    // catches, say, two fault readings where three are needed while running.
    if (readings_ > 0 && highRun_ == readings_ && !highNamed_) {
        highNamed_ = true;
        fire(Finding::controllerInHigh, seconds, everyReading(readings_) + protocol::controllerInHighText(), out);
    }
    if (readings_ > 0 && lowRun_ == readings_ && !lowNamed_) {
        lowNamed_ = true;
        fire(Finding::controllerInLow, seconds, everyReading(readings_) + protocol::controllerInLowText(), out);
    }
    // Uses the bytes received rather than those decoded, so noise that never reached line() still
    // counts.
    if (totalBytes_ > 0 && !anyValid_ && !notLinesNamed_) {
        notLinesNamed_ = true;
        fire(Finding::notLines, seconds, protocol::counted(totalBytes_, "byte") + " without a valid line", out);
    }
    // A run shorter than the median window still has its intervals judged, all of them.
    if (settings_.periodSeconds > 0 && !periodNamed_ && !intervals_.empty() &&
        intervals_.size() < settings_.periodWindow) {
        // With two intervals the median is their mean: 1.7 and 2.1 give 1.9.
        const double m = median(std::vector<double>(intervals_.begin(), intervals_.end()));
        if (std::fabs(m / settings_.periodSeconds - 1) > settings_.periodTolerance) {
            periodNamed_ = true;
            std::snprintf(detail, sizeof detail, "median interval %.3f s against %.3f s (%+.1f %%)", m,
                          settings_.periodSeconds, (m / settings_.periodSeconds - 1) * 100);
            fire(Finding::periodOff, seconds, detail, out);
        }
    }
}

}  // namespace monitor
