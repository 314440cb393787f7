/*
 * Draws one pass of a checked capture as a PNG with cairo. writePlot takes the pass from
 * passToPlot and lays out panels, each described by a Span that maps capture seconds to pixels.
 * The same Span goes to lanes, wordLabels and axis, which is what keeps waves, byte labels and
 * ticks in line with each other. Waves come from the capture's list of level changes, not from
 * single samples. The cairo context is shared state: colour, line width and font size stay set
 * from one call to the next, and text and wave draw in the colour their caller left there.
 */
#include "check/plot.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "protocol/counted.h"
#include "protocol/timing.h"

namespace check {

namespace {

// Picture size and side margins in pixels. The left margin holds the role and channel names, which
// are written at x = 10.
constexpr int kWidth = 1600;
constexpr int kHeight = 800;
constexpr double kLeft = 150;
constexpr double kRight = 30;

// A linear map with t0 at x0 and t1 at x1. Times outside are extrapolated, not clamped, and t0 and
// t1 must differ because x() divides by their difference. With t0 = 1, t1 = 3, x0 = 150 and x1 =
// 350, second 2 lands on 250.
struct Span {
    double t0, t1;  // seconds
    double x0, x1;  // pixels
    double x(double t) const { return x0 + (t - t0) / (t1 - t0) * (x1 - x0); }
};

// `y` is the baseline of the text. The size is set before measuring because the extents depend on
// it, and it stays set afterwards.
void text(cairo_t *cr, double x, double y, const std::string &s, double size = 13, bool centred = false)
{
    cairo_set_font_size(cr, size);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, s.c_str(), &ext);
    cairo_move_to(cr, centred ? x - ext.width / 2 : x, y);
    cairo_show_text(cr, s.c_str());
}

// `f` must hold exactly one conversion, for a double. Results beyond 95 characters are cut.
std::string printf1(const char *f, double v)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// The span's time scale on a line at `y`, its unit and what it counts from under its right end.
void axis(cairo_t *cr, const Span &s, double y, double reference, const std::string &from)
{
    const TimeAxis a = timeAxis(s.t0, s.t1, reference);
    cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
    cairo_set_line_width(cr, 1);
    // A line one pixel wide centred on a half coordinate fills one pixel row; on a whole
    // coordinate cairo would smear it over two.
    cairo_move_to(cr, s.x0, std::round(y) + 0.5);
    cairo_line_to(cr, s.x1, std::round(y) + 0.5);
    for (const TimeAxis::Tick &t : a.ticks) {
        cairo_move_to(cr, std::round(s.x(t.seconds)) + 0.5, y);
        cairo_line_to(cr, std::round(s.x(t.seconds)) + 0.5, y + 5);
    }
    cairo_stroke(cr);
    for (const TimeAxis::Tick &t : a.ticks) text(cr, s.x(t.seconds), y + 17, t.label, 11, true);
    const std::string caption = a.unit + " from " + from;
    cairo_set_font_size(cr, 11);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, caption.c_str(), &ext);
    // The ink ends x_bearing + width after the origin, so taking both off makes the caption end
    // exactly at x1.
    text(cr, s.x1 - ext.width - ext.x_bearing, y + 31, caption, 11);  // under the axis's right end
}

// One line's levels from the samples between the span's ends.
void wave(cairo_t *cr, const Capture &c, int bit, const Span &s, double y, double h)
{
    // A role without a channel has index -1 and leaves its lane empty.
    if (bit < 0) return;
    // The whole-pass span begins 10 ms before the pass and so perhaps before the capture. The
    // clamp keeps a negative time from being converted to an unsigned sample number, which is
    // undefined.
    const uint64_t a = static_cast<uint64_t>(std::max(0.0, s.t0) * c.samplerate);
    const uint64_t b = static_cast<uint64_t>(std::max(0.0, s.t1) * c.samplerate);
    bool level = c.levelAt(bit, a);
    auto yOf = [&](bool l) { return l ? y : y + h; };
    cairo_move_to(cr, s.x0, yOf(level));
    // The starting level already stands for sample `a`, so the walk begins at the first change
    // after it. The binary search relies on changes sorted by sample.
    auto it = std::upper_bound(c.changes.begin(), c.changes.end(), a,
                               [](uint64_t v, const LevelChange &ch) { return v < ch.sample; });
    for (; it != c.changes.end() && it->sample <= b; ++it) {
        bool now = (it->levels >> bit) & 1;
        // An entry holds the levels of all channels, so it may be there because of another line's
        // edge.
        if (now == level) continue;
        double x = s.x(c.seconds(it->sample));
        // First along the old level up to the edge, then straight up or down to the new one.
        cairo_line_to(cr, x, yOf(level));
        cairo_line_to(cr, x, yOf(now));
        level = now;
    }
    cairo_line_to(cr, s.x1, yOf(level));
    cairo_stroke(cr);
}

void lanes(cairo_t *cr, const Report &r, const Span &s, double top, const char *title, double laneHeight)
{
    cairo_set_source_rgb(cr, 0, 0, 0);
    // The exact comparison of doubles works because a panel at the left edge gets the constant
    // kLeft itself as x0. Its title then starts in the margin.
    text(cr, s.x0 == kLeft ? 10 : s.x0, top - 8, title, 15);
    for (int role = 0; role < kRoles; ++role) {
        const double y = top + role * laneHeight;
        cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
        const ChannelPick &p = r.channels[role];
        text(cr, 10, y + laneHeight * 0.45, std::string(roleName(role)) + (p.index >= 0 ? " " + p.name : ""), 12);
        cairo_set_source_rgb(cr, 0.1, 0.3, 0.7);
        cairo_set_line_width(cr, 1.2);
        // The wave takes only the upper part of the lane, leaving room for byte labels: with a
        // lane of 38 it ends about 21 below the lane's top, and the labels' baseline is at about
        // 32.
        wave(cr, *r.capture, p.index, s, y + 4, laneHeight * 0.45);
    }
}

// Bytes of the words inside the span labelled over their lanes, gaps between them under.
void wordLabels(cairo_t *cr, const Report &r, const Span &s, double top, double laneHeight)
{
    const Capture &c = *r.capture;
    const SpiWord *prev = nullptr;
    for (const SpiWord &w : r.words) {
        double t = c.seconds(w.start), te = c.seconds(w.end);
        // A word that overlaps the span only in part is still labelled. Skipped words never become
        // `prev`, so the first labelled word has no gap.
        if (te < s.t0 || t > s.t1) continue;
        double xm = (s.x(t) + s.x(te)) / 2;
        char buf[8];
        cairo_set_source_rgb(cr, 0.7, 0.1, 0.1);
        std::snprintf(buf, sizeof buf, "%02X", w.mosi);
        text(cr, xm, top + laneHeight * 1 + laneHeight * 0.85, buf, 12, true);
        if (w.hasMiso) {
            std::snprintf(buf, sizeof buf, "%02X", w.miso);
            text(cr, xm, top + laneHeight * 2 + laneHeight * 0.85, buf, 12, true);
        }
        if (prev) {
            // Measured from start to start, so the gap includes the earlier word itself. At a
            // clock of 16 MHz, for example, 10 us would read 160 cyc.
            double gap = c.seconds(w.start - prev->start) * protocol::kCpuHz;
            cairo_set_source_rgb(cr, 0.1, 0.5, 0.1);
            text(cr, (s.x(c.seconds(prev->start)) + s.x(t)) / 2, top + laneHeight * 4 + 4, printf1("%.0f cyc", gap), 11,
                 true);
        }
        prev = &w;
    }
}

}  // namespace

// Walks the level changes backwards from the decoder's position until `tx` goes from high to low.
// Changes of other lines are passed over, since they show the same `tx` level before and after.
uint64_t startBitOf(const Capture &c, int tx, const UartChar &ch, double baud)
{
    // The decoder places a character at its first data bit; its start bit is the fall before it.
    const double bit = static_cast<double>(c.samplerate) / (baud > 0 ? baud : protocol::kUartBaud);
    // Compared before subtracting, because an unsigned difference below zero would wrap. At 1 MHz
    // and 9600 baud a bit is 104.17 samples, so a start at 5000 gives 4792 as the earliest edge.
    const uint64_t earliest = ch.start > static_cast<uint64_t>(2 * bit) ? ch.start - static_cast<uint64_t>(2 * bit) : 0;
    auto it = std::upper_bound(c.changes.begin(), c.changes.end(), ch.start,
                               [](uint64_t v, const LevelChange &change) { return v < change.sample; });
    // Stops short of the first entry, which has no earlier level to compare with; the body reads
    // `it - 1`.
    while (tx >= 0 && it != c.changes.begin() && it != c.changes.begin() + 1) {
        --it;
        if (it->sample < earliest) break;
        const bool now = (it->levels >> tx) & 1, before = ((it - 1)->levels >> tx) & 1;
        if (before && !now) return it->sample;
    }
    // No edge found: with the same figures 5000 becomes 4896, and a character within the first bit
    // time becomes 0.
    return ch.start > static_cast<uint64_t>(bit) ? ch.start - static_cast<uint64_t>(std::llround(bit)) : 0;
}

TimeAxis timeAxis(double t0, double t1, double reference)
{
    TimeAxis a;
    const double span = t1 - t0;
    // Written as a negation so that NaN is caught too. The result then has no ticks and an empty
    // unit.
    if (!(span > 0)) return a;
    // A tenth of the span, rounded up to the next 1, 2, 5 or 10 times a power of ten, which keeps
    // the axis to about ten intervals. A span of 0.083 s gives raw 0.0083 and power 0.001; 5 is
    // too small, so the step stays at 0.01 s and is labelled in ms.
    const double raw = span / 10;
    const double power = std::pow(10, std::floor(std::log10(raw)));
    double step = 10 * power;
    for (double m : {1.0, 2.0, 5.0}) {
        if (raw <= m * power) {
            step = m * power;
            break;
        }
    }
    const double scale = step >= 0.1 ? 1 : step >= 1e-4 ? 1e3 : 1e6;
    a.unit = scale == 1 ? "s" : scale == 1e3 ? "ms" : "\u00b5s";
    // Ticks counted from the reference, so that it carries the label 0 when it is in the span.
    for (long k = static_cast<long>(std::ceil((t0 - reference) / step)); reference + k * step <= t1; ++k) {
        char label[32];
        // %g drops trailing zeros and hides rounding noise past six digits. Multiplying by `k`
        // keeps errors from adding up along the axis.
        std::snprintf(label, sizeof label, "%g", k * step * scale);
        a.ticks.push_back({reference + k * step, label});
    }
    return a;
}

// The result points into `r.passes`, so it is valid only while the report lives unchanged. `why`
// is written only when nothing is returned.
const PassRecord *passToPlot(const Report &r, int number, std::string &why)
{
    for (const PassRecord &p : r.passes) {
        const bool replied = p.replyComplete || r.channels[kControllerIn].index < 0;  // no line: nothing to wait for
        if (number > 0 ? p.number == number : (p.command && p.request && p.line && replied)) {
            // Matters for a requested number only: that pass may lack a frame, and the search ends
            // there. The automatic choice has already required both.
            if (p.command && p.request) return &p;
            break;
        }
    }
    why = number > 0 ? "no pass " + std::to_string(number) + " with its frames in the capture, which holds " +
                           protocol::counted(r.passes.size(), "pass", "passes")
                     : "no whole pass in the capture";
    return nullptr;
}

bool writePlot(const std::string &path, const Report &r, int number, std::string &error)
{
    const Capture &c = *r.capture;
    const PassRecord *pass = passToPlot(r, number, error);
    if (!pass) return false;
    std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t *)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight), cairo_surface_destroy);
    std::unique_ptr<cairo_t, void (*)(cairo_t *)> context(cairo_create(surface.get()), cairo_destroy);
    cairo_t *cr = context.get();
    cairo_set_source_rgb(cr, 1, 1, 1);
    // A new RGB24 surface starts out black.
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

    // Both can be dereferenced unchecked because passToPlot returns only passes that have them.
    const FrameRecord &cmd = r.frames[*pass->command];
    const FrameRecord &req = r.frames[*pass->request];
    const double passStart = c.seconds(cmd.startSample);
    // At least the nominal pass length, longer if the UART line ends later, but never past the end
    // of the capture.
    double passEnd = passStart + protocol::kPassSeconds;
    if (pass->line) passEnd = std::max(passEnd, c.seconds(r.lines[*pass->line].endSample));
    passEnd = std::min(passEnd, c.seconds(c.samples));

    cairo_set_source_rgb(cr, 0, 0, 0);
    text(cr, 10, 24,
         "pass " + std::to_string(pass->number) + " of " + c.path + printf1("  (%.6f s)", passStart) +
             (r.holds() ? "  every check holds" : "  checks failed: see the report"),
         16);

    // The whole pass.
    const double lane = 38;
    Span all{passStart - 0.01, passEnd + 0.01, kLeft, kWidth - kRight};
    lanes(cr, r, all, 70, "whole pass", lane);
    axis(cr, all, 70 + 4 * lane + 4, passStart, "the burst-and-listen frame's first byte");
    cairo_set_source_rgb(cr, 0.1, 0.5, 0.1);
    // The labels under the axis are spread over three rows, 16 pixels apart, so that neighbours in
    // time don't overwrite each other.
    const double yl = 70 + 4 * lane + 52;
    text(cr, all.x(passStart), yl, "burst-and-listen", 12);
    if (pass->waitCycles > 0)
        text(cr, (all.x(passStart) + all.x(c.seconds(req.startSample))) / 2, yl + 16,
             printf1("wait %.0f cycles", pass->waitCycles), 12, true);
    text(cr, all.x(c.seconds(req.startSample)), yl + 32, "result request", 12);
    if (pass->line)
        text(cr, all.x(c.seconds(r.lines[*pass->line].startSample)) + 60, yl,
             "line " + r.lines[*pass->line].bytes.substr(30) + "  (firmware: " + pass->distanceText + ")", 12);
    if (pass->periodSeconds > 0)
        text(cr, all.x(passEnd) - 160, yl + 32, printf1("period %.6f s", pass->periodSeconds), 12);

    // The burst-and-listen frame.
    auto frameSpan = [&](uint64_t first, uint64_t last, double x0, double x1) {
        double t0 = c.seconds(first), t1 = c.seconds(last);
        // The constant 5 us keeps the span wider than zero even if both samples are equal. A 200
        // us frame gets 10 + 5 = 15 us on each side.
        double pad = (t1 - t0) * 0.05 + 5e-6;
        return Span{t0 - pad, t1 + pad, x0, x1};
    };
    const double top2 = 380;
    const double axis2 = top2 + 4 * lane + 22;  // under the gaps' labels
    Span s1 = frameSpan(r.words[cmd.firstWord].start, r.words[cmd.lastWord].end, kLeft, kWidth / 2.0 - 20);
    lanes(cr, r, s1, top2, "burst-and-listen frame", lane);
    wordLabels(cr, r, s1, top2, lane);
    axis(cr, s1, axis2, c.seconds(r.words[cmd.firstWord].start), "its first byte");

    // The filler words come after the request, so the panel reaches to the last of them when there
    // are any.
    size_t lastWord = req.fillers.empty() ? req.lastWord : req.fillers.back();
    Span s2 = frameSpan(r.words[req.firstWord].start, r.words[lastWord].end, kWidth / 2.0 + 40, kWidth - kRight);
    lanes(cr, r, s2, top2, "result request and reply", lane);
    wordLabels(cr, r, s2, top2, lane);
    axis(cr, s2, axis2, c.seconds(r.words[req.firstWord].start), "its first byte");

    // One UART character of the line.
    if (pass->line) {
        const LineRecord &line = r.lines[*pass->line];
        const UartChar *ch = nullptr;
        for (const UartChar &u : r.chars)
            if (u.start >= line.startSample) {
                ch = &u;
                break;
            }
        if (ch) {
            const double bit = 1.0 / r.uartBaud;
            const double startBit = c.seconds(startBitOf(c, r.channels[kUartTx].index, *ch, r.uartBaud));
            // A start bit, eight data bits and a stop bit take ten bit times; the window adds one
            // before and one after. At 9600 baud that is 12 × 104.2 us = 1.25 ms.
            Span s3{startBit - bit, startBit + 11 * bit, kLeft, kWidth / 2.0 - 20};
            const double top3 = axis2 + 70;
            cairo_set_source_rgb(cr, 0, 0, 0);
            text(cr, 10, top3 - 8, "first character of the line", 15);
            cairo_set_source_rgb(cr, 0.1, 0.3, 0.7);
            wave(cr, c, r.channels[kUartTx].index, s3, top3 + 10, lane * 0.6);
            cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
            text(cr, 10, top3 + 10 + lane * 0.3, std::string("UART TX ") + r.channels[kUartTx].name, 12);
            axis(cr, s3, top3 + 10 + lane * 0.6 + 8, startBit, "its start bit");
            char value[48];
            std::snprintf(value, sizeof value, ", character %02X", ch->value);
            cairo_set_source_rgb(cr, 0.1, 0.5, 0.1);
            text(cr, kLeft, top3 + 2 * lane + 40,
                 printf1("%.1f baud measured: ", r.uartBaud) + printf1("bit %.2f us", bit * 1e6) + value, 12);
        }
    }
    // When cairo cannot create a surface it returns one in an error state, which ignores drawing
    // and reports the error here, so creation needs no check of its own.
    if (cairo_surface_write_to_png(surface.get(), path.c_str()) != CAIRO_STATUS_SUCCESS) {
        error = "cannot be written";
        return false;
    }
    return true;
}

}  // namespace check
