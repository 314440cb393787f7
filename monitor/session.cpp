#include "monitor/session.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "protocol/expected.h"

namespace monitor {

namespace {

// A time as a capture writes it, to the microsecond.
double toMicroseconds(double seconds) { return std::round(seconds * 1e6) / 1e6; }

}  // namespace

Session::Session(const SessionSettings &settings, FILE *view, CsvWriter *csv, ByteCaptureWriter *record)
    : settings_(settings), view_(view), csv_(csv), record_(record), stats_(settings.chartReadings), diagnoser_([&] {
          // A changed copy goes to the diagnoser, while settings_ keeps the configured period that
          // the status line is given.
          DiagnosisSettings d = settings.diagnosis;
          if (!settings.timed) {
              d.periodSeconds = 0;  // no times, no pace and no silence to judge
              d.silenceSeconds = 1e300;
          }
          return d;
      }())
{}

bool Session::show(const std::string &text)
{
    // The live status line sits under the view: clear it, print, draw it again.
    if (statusShown_ && std::fputs("\r\033[K", view_) < 0) return false;
    // Success here may only mean that the text reached the stdio buffer; a full disk can first
    // show at a later fflush.
    if (std::fprintf(view_, "%s\n", text.c_str()) < 0) {
        error_ = std::string("standard output: ") + std::strerror(errno);
        return false;
    }
    statusShown_ = false;
    return true;
}

bool Session::redrawStatus()
{
    if (!settings_.liveStatus) return true;
    // No newline is written, so the cursor stays on this row and the next show() can erase it.
    std::fprintf(view_, "\r\033[K%s", statusLine(stats_, settings_.diagnosis.periodSeconds, settings_.timed).c_str());
    statusShown_ = true;
    return true;
}

bool Session::emit(std::vector<Diagnosis> &found)
{
    for (const Diagnosis &d : found) {
        const double at = settings_.startEpoch + d.seconds;
        if (!show(settings_.json ? jsonDiagnosis(d, at) : humanDiagnosis(d, at))) return false;
        if (diagnoses_.size() < kKeptDiagnoses) diagnoses_.push_back(d);
        ++diagnosisCount_;
    }
    // Emptied so that the caller can pass the same vector again without a finding being printed or
    // counted twice.
    found.clear();
    return true;
}

// Consumes both vectors: on success they come back empty. Called with nothing in them it still
// redraws the status line and flushes the view.
bool Session::handle(std::vector<Line> &lines, std::vector<Diagnosis> &found)
{
    if (!emit(found)) return false;  // what was found before these lines, a silence that they end
    for (const Line &line : lines) {
        double interval = stats_.add(line);
        // Statistics would return 0 here, as equal times subtract to nothing; -1 means no
        // interval.
        if (!settings_.timed) interval = -1;  // bare bytes: every line has the same time
        diagnoser_.line(line, found);
        const double epoch = settings_.startEpoch + line.seconds;
        if (!show(settings_.json ? jsonLine(line, epoch, interval) : humanLine(line, epoch, interval))) return false;
        if (csv_ && csv_->isOpen() && !csv_->write(line, epoch, error_)) return false;
        // A line cut at either end holds only part of its text, so it gives no point.
        if (settings_.plot && line.verdict != Verdict::joinedMidLine && line.verdict != Verdict::leftMidLine) {
            const bool fault =
                line.number == protocol::controllerInHighText() || line.number == protocol::controllerInLowText();
            keepPlotPoint(PlotPoint{line.seconds, line.distance, line.valid(), fault});
        }
        // Emitting inside the loop puts a finding directly under the line that caused it, ahead of
        // the next line.
        if (!emit(found)) return false;
    }
    lines.clear();
    redrawStatus();
    if (std::fflush(view_) != 0) {
        error_ = std::string("standard output: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void Session::keepPlotPoint(PlotPoint point)
{
    point.afterOutage = breakNext_;
    auto marked = [](const PlotPoint &p) { return !p.valid || p.faultValue || p.afterOutage; };
    if (++plotSkipped_ < plotStride_ && !marked(point)) return;
    plotSkipped_ = 0;
    breakNext_ = false;
    plot_.push_back(point);
    if (plot_.size() < kMaxPlotPoints) return;
    // Every other point goes, a marked one (malformed, a fault value, the first after an outage)
    // before its neighbour: the trace breaks before a marked one kept, so no outage is joined over.
    size_t kept = 0;
    for (size_t i = 0; i < plot_.size(); i += 2) {
        const bool second = i + 1 < plot_.size() && marked(plot_[i + 1]);
        plot_[kept++] = plot_[second ? i + 1 : i];
    }
    plot_.resize(kept);
    plotStride_ *= 2;
}

void Session::keepOutage(double gone)
{
    ++outageCount_;
    breakNext_ = true;
    outageOpen_ = true;
    outages_.push_back(PlotOutage{gone, gone, false});
    if (outages_.size() < kMaxPlotOutages) return;
    // Two outages next to each other become one span, the open one kept last.
    size_t kept = 0;
    for (size_t i = 0; i < outages_.size(); i += 2) {
        PlotOutage span = outages_[i];
        if (i + 1 < outages_.size()) {
            span.back = outages_[i + 1].back;
            span.cameBack = outages_[i + 1].cameBack;
        }
        outages_[kept++] = span;
    }
    outages_.resize(kept);
}

bool Session::bytes(const std::string &data, double seconds)
{
    if (data.empty() || done()) return true;
    seconds = toMicroseconds(seconds);
    std::vector<Diagnosis> found;
    diagnoser_.tick(seconds, found);  // a silence that ends now is still named
    std::vector<Line> lines;
    size_t used = 0;
    bool ok = true;
    for (char c : data) {
        if (done()) break;
        ++used;
        decoder_.add(static_cast<uint8_t>(c), seconds, lines);
        if (!lines.empty() && !(ok = handle(lines, found))) break;
    }
    diagnoser_.bytes(used, seconds);
    if (ok) ok = handle(lines, found);
    // What was looked at, so that a replay of the capture stops where this run did.
    std::string error;
    if (record_ && record_->isOpen() && !record_->write(seconds, data.substr(0, used), error)) {
        if (ok) error_ = error;
        return false;
    }
    return ok;
}

bool Session::tick(double seconds)
{
    seconds = toMicroseconds(seconds);
    std::vector<Diagnosis> found;
    diagnoser_.tick(seconds, found);
    if (found.empty()) return true;
    std::vector<Line> none;
    return handle(none, found);
}

bool Session::gone(double seconds, const std::string &why, bool waiting)
{
    seconds = toMicroseconds(seconds);
    wentAway_ = true;
    goneWhy_ = why;
    std::vector<Diagnosis> found;
    diagnoser_.tick(seconds, found);  // a silence that was evidence before the device went
    std::vector<Line> lines;
    decoder_.finish(lines);  // a line under way is cut where the device went
    if (!handle(lines, found)) return false;
    stats_.breakSequence();
    diagnoser_.pause();
    if (settings_.plot) keepOutage(seconds);
    if (record_ && record_->isOpen() && !record_->event(seconds, CaptureChunk::Kind::gone, why, error_)) return false;
    const std::string text = "device gone: " + why + (waiting ? "; waiting for it to come back" : "");
    const double epoch = settings_.startEpoch + seconds;
    return show(settings_.json ? jsonEvent("gone", text, seconds, epoch) : clockTime(epoch) + "  " + text) &&
           std::fflush(view_) == 0;
}

bool Session::back(double seconds, const std::string &what)
{
    seconds = toMicroseconds(seconds);
    diagnoser_.resume(seconds);
    if (outageOpen_) {
        outages_.back().back = seconds;
        outages_.back().cameBack = true;
        outageOpen_ = false;
    }
    if (record_ && record_->isOpen() && !record_->event(seconds, CaptureChunk::Kind::back, what, error_)) return false;
    const std::string text = "device back: " + what;
    const double epoch = settings_.startEpoch + seconds;
    return show(settings_.json ? jsonEvent("back", text, seconds, epoch) : clockTime(epoch) + "  " + text) &&
           std::fflush(view_) == 0;
}

bool Session::finish(double seconds, RunEnd end)
{
    seconds = toMicroseconds(seconds);
    std::vector<Diagnosis> found;
    diagnoser_.tick(seconds, found);  // a silence up to the end
    std::vector<Line> lines;
    decoder_.finish(lines, true);
    if (!handle(lines, found)) return false;  // the last lines before the run's own findings
    diagnoser_.finish(seconds, found);
    std::vector<Line> none;
    if (!handle(none, found)) return false;
    if (outageOpen_) outages_.back().back = seconds;  // still away at the end
    outageOpen_ = false;
    if (record_ && record_->isOpen() && !record_->end(seconds, end, error_)) return false;
    if (statusShown_) {
        std::fputs("\r\033[K", view_);
        statusShown_ = false;
    }
    if (settings_.json &&
        !show(jsonSummary(stats_, diagnosisCount_, settings_.timed, end, end == RunEnd::deviceGone ? goneWhy_ : "")))
        return false;
    if (std::fflush(view_) != 0) {
        error_ = std::string("standard output: ") + std::strerror(errno);
        return false;
    }
    return true;
}

int Session::exitStatus() const { return diagnosisCount_ == 0 && stats_.malformed() == 0 && !wentAway_ ? 0 : 1; }

std::string Session::summary() const
{
    std::string out = statusLine(stats_, settings_.diagnosis.periodSeconds, settings_.timed);
    if (diagnosisCount_ > 0) out += ", findings " + std::to_string(diagnosisCount_);
    if (wentAway_) out += ", the device went away";
    return out;
}

}  // namespace monitor
