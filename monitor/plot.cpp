/*
 * Draws a run's distances over time with cairo and writes the picture as PNG or SVG. One drawing
 * routine serves both formats; the surface it is given decides which comes out. Later strokes
 * cover earlier ones, so the order is part of the design: outage shading, grid and axis texts,
 * outage edges, trace, marks, legend. Cairo keeps colour, line width, dash and font size from call
 * to call, so a step sets what it needs before drawing. The result goes to a temporary file beside
 * the target, which it replaces once complete.
 */
#include "monitor/plot.h"

#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace monitor {

namespace {

// Pixels in a PNG, points in an SVG. The margins below leave 805 by 325 for the plot itself.
constexpr double kWidth = 900, kHeight = 420;
constexpr double kLeft = 70, kRight = 25, kTop = 40, kBottom = 55;

bool endsWith(const std::string &text, const std::string &tail)
{
    // The length is checked first, because the unsigned subtraction would wrap for a text shorter
    // than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A tick step of 1, 2 or 5 times a power of ten giving about `ticks` ticks over `span`.
double niceStep(double span, int ticks)
{
    // The span must be above 0 for the logarithm. A span of 102 with 10 ticks gives a raw step of
    // 10.2 and a power of 10; 1 × 10 is too small, so the step is 20.
    const double raw = span / ticks;
    const double power = std::pow(10, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (raw <= m * power) return m * power;
    }
    return 10 * power;
}

// The outages' colours: the shaded span, its gone edge and its back edge.
constexpr double kAwayShade[] = {0.93, 0.93, 0.93};
constexpr double kGoneEdge[] = {0.55, 0.0, 0.45};
constexpr double kBackEdge[] = {0.0, 0.5, 0.3};

// The spans shaded, under the grid.
void shadeOutages(cairo_t *cr, const std::vector<PlotOutage> &outages, const std::function<double(double)> &x,
                  double top, double height)
{
    cairo_set_source_rgb(cr, kAwayShade[0], kAwayShade[1], kAwayShade[2]);
    // An outage too short for the scale still gets a width of 1, so it does not vanish. The
    // rectangles form one path that is filled once.
    for (const PlotOutage &o : outages) cairo_rectangle(cr, x(o.gone), top, std::max(x(o.back) - x(o.gone), 1.0), height);
    cairo_fill(cr);
}

// Their edges and words, over the grid.
void markOutages(cairo_t *cr, const std::vector<PlotOutage> &outages, const std::function<double(double)> &x,
                 double top, double height, double right)
{
    const double dashes[] = {4, 3};
    cairo_set_line_width(cr, 1.5);
    cairo_set_font_size(cr, 11);
    cairo_text_extents_t gone, back;
    cairo_text_extents(cr, "gone", &gone);
    cairo_text_extents(cr, "back", &back);
    // Draws one dashed upright edge and turns dashing off again, as the dash pattern would
    // otherwise carry over into the trace and the marks.
    auto edge = [&](double at, const double *colour) {
        cairo_set_dash(cr, dashes, 2, 0);
        cairo_set_source_rgb(cr, colour[0], colour[1], colour[2]);
        cairo_move_to(cr, at, top);
        cairo_line_to(cr, at, top + height);
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
    };
    for (const PlotOutage &o : outages) {
        // The words only where the span has room for them; the edges always.
        const bool room = x(o.back) - x(o.gone) > gone.x_advance + back.x_advance + 12;
        edge(x(o.gone), kGoneEdge);
        // An outage without a return has no "back" to share the space with, so its "gone" is
        // written however narrow the span is.
        if (room || !o.cameBack) {
            // Right of the edge, or left of it where the plot ends first.
            const bool left = x(o.gone) + gone.x_advance + 8 > right;
            cairo_move_to(cr, left ? x(o.gone) - gone.x_advance - 4 : x(o.gone) + 4, top + 14);
            cairo_show_text(cr, "gone");
        }
        // Without a return there is no edge to draw at `back`; there it is just where the shading
        // ends.
        if (!o.cameBack) continue;
        edge(x(o.back), kBackEdge);
        if (room) {
            cairo_move_to(cr, x(o.back) - back.x_advance - 4, top + 14);
            cairo_show_text(cr, "back");
        }
    }
}

void draw(cairo_t *cr, const std::vector<PlotPoint> &points, const std::vector<PlotOutage> &outages,
          const std::string &title)
{
    double tMax = 0;
    for (const PlotPoint &p : points) tMax = std::max(tMax, p.seconds);
    for (const PlotOutage &o : outages) tMax = std::max(tMax, o.back);
    // Leaves 2 % free on the right so the last point does not sit on the frame. With nothing to
    // plot the axis runs to 1, which also avoids dividing by 0 in the scale.
    tMax = tMax > 0 ? tMax * 1.02 : 1;
    const double dMax = distanceAxisTop(points);
    const double plotW = kWidth - kLeft - kRight, plotH = kHeight - kTop - kBottom;
    // The scales map time to 70 and up, and distance upside down, since cairo's y grows downwards:
    // distance 0 lies at 365 and the axis top at 40.
    const std::function<double(double)> x = [&](double t) { return kLeft + t / tMax * plotW; };
    auto y = [&](double d) { return kTop + plotH - d / dMax * plotH; };

    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 12);
    char label[32];

    shadeOutages(cr, outages, x, kTop, plotH);

    // Grid and tick labels.
    cairo_set_line_width(cr, 1);
    const double tStep = niceStep(tMax, 10), dStep = niceStep(dMax, 6);
    // Ticks are multiplied out from a counter, so rounding errors do not add up. The small
    // allowance keeps a tick that falls exactly on the axis end.
    for (int i = 0; i * tStep <= tMax + 1e-9; ++i) {
        const double t = i * tStep;
        cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
        // Centring a line of width 1 on half a pixel fills one pixel column; on a whole number it
        // would blur over two.
        cairo_move_to(cr, std::round(x(t)) + 0.5, kTop);
        cairo_line_to(cr, std::round(x(t)) + 0.5, kTop + plotH);
        cairo_stroke(cr);
        std::snprintf(label, sizeof label, "%g", t);
        cairo_text_extents_t ext;
        cairo_text_extents(cr, label, &ext);
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        // Centred under its grid line by half the text's width, but at the unrounded position.
        cairo_move_to(cr, x(t) - ext.width / 2, kTop + plotH + 18);
        cairo_show_text(cr, label);
    }
    for (int i = 0; i * dStep <= dMax + 1e-9; ++i) {
        const double d = i * dStep;
        cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
        cairo_move_to(cr, kLeft, std::round(y(d)) + 0.5);
        cairo_line_to(cr, kLeft + plotW, std::round(y(d)) + 0.5);
        cairo_stroke(cr);
        std::snprintf(label, sizeof label, "%g", d);
        cairo_text_extents_t ext;
        cairo_text_extents(cr, label, &ext);
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        cairo_move_to(cr, kLeft - ext.width - 8, y(d) + ext.height / 2);
        cairo_show_text(cr, label);
    }
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    cairo_rectangle(cr, kLeft + 0.5, kTop + 0.5, plotW, plotH);
    cairo_stroke(cr);
    cairo_move_to(cr, kLeft + plotW / 2 - 60, kHeight - 14);
    cairo_show_text(cr, "time since start (s)");
    // The rotation would turn everything drawn afterwards, so it is undone by the restore. The
    // start point is set before rotating, while coordinates are still those of the page; the text
    // then runs upwards from it.
    cairo_save(cr);
    cairo_move_to(cr, 20, kTop + plotH / 2 + 40);
    cairo_rotate(cr, -M_PI / 2);
    cairo_show_text(cr, "distance (m)");
    cairo_restore(cr);
    cairo_set_font_size(cr, 14);
    cairo_move_to(cr, kLeft, 19);
    cairo_show_text(cr, title.c_str());

    markOutages(cr, outages, x, kTop, plotH, kLeft + plotW);

    // The readings, the trace broken where a malformed line, a fault value or an outage came between.
    cairo_set_source_rgb(cr, 0.1, 0.3, 0.7);
    cairo_set_line_width(cr, 1.5);
    // Says whether the trace has a point to continue from. When it has none, the next reading
    // starts a new piece instead of being joined across the gap.
    bool open = false;
    for (const PlotPoint &p : points) {
        if (p.afterOutage) open = false;
        if (!p.valid || p.faultValue) {
            open = false;
            continue;
        }
        if (open) cairo_line_to(cr, x(p.seconds), y(p.distance));
        else cairo_move_to(cr, x(p.seconds), y(p.distance));
        open = true;
    }
    cairo_stroke(cr);
    // A reading between two breaks has no line to either side, so its dot is what makes it
    // visible.
    for (const PlotPoint &p : points) {
        if (!p.valid || p.faultValue) continue;
        cairo_arc(cr, x(p.seconds), y(p.distance), 2.5, 0, 2 * M_PI);
        cairo_fill(cr);
    }
    // Fault values off the scale: 11.2390 along the top edge, 0.00000 on the zero line.
    cairo_set_source_rgb(cr, 0.9, 0.5, 0.0);
    for (const PlotPoint &p : points) {
        if (!p.valid || !p.faultValue) continue;
        // The two fault values are told apart by sign of distance alone: above 0 goes to the top
        // edge, 0 to the zero line. The 4 units' inset keeps the square inside the frame.
        const double at = p.distance > 0 ? kTop + 4 : y(0) - 4;
        cairo_rectangle(cr, x(p.seconds) - 3, at - 3, 6, 6);
    }
    cairo_fill(cr);
    // Malformed lines: red marks standing on the time axis.
    cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
    cairo_set_line_width(cr, 2);
    for (const PlotPoint &p : points) {
        if (p.valid) continue;
        // Just the time is used here, as a malformed line has no distance to place it by.
        cairo_move_to(cr, x(p.seconds), kTop + plotH);
        cairo_line_to(cr, x(p.seconds), kTop + plotH - 12);
    }
    cairo_stroke(cr);

    // Legend, under the title on the right, laid out from its texts' widths.
    cairo_set_font_size(cr, 11);
    struct Entry {
        int mark;  // 0 dot, 1 square, 2 tick, 3 shaded span
        const char *text;
    };
    std::vector<Entry> entries = {{0, "reading"},
                                  {1, "no answer or out of range (11.2390, along the top), controller-in low (0.00000)"},
                                  {2, "malformed"}};
    if (!outages.empty()) entries.push_back({3, "device gone until back"});
    // Measured before drawing so that the legend can end at the right edge: 12 for the mark, the
    // text's advance, and 14 as the gap to the next entry.
    double width = 0;
    for (const Entry &e : entries) {
        cairo_text_extents_t ext;
        cairo_text_extents(cr, e.text, &ext);
        width += 12 + ext.x_advance + 14;
    }
    double lx = kLeft + plotW - width;
    const double ly = 34;
    for (const Entry &e : entries) {
        if (e.mark == 0) {
            cairo_set_source_rgb(cr, 0.1, 0.3, 0.7);
            cairo_arc(cr, lx + 3, ly - 4, 2.5, 0, 2 * M_PI);
            cairo_fill(cr);
        } else if (e.mark == 1) {
            cairo_set_source_rgb(cr, 0.9, 0.5, 0.0);
            cairo_rectangle(cr, lx, ly - 7, 6, 6);
            cairo_fill(cr);
        } else if (e.mark == 2) {
            cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
            cairo_set_line_width(cr, 2);
            cairo_move_to(cr, lx + 3, ly + 1);
            cairo_line_to(cr, lx + 3, ly - 9);
            cairo_stroke(cr);
        } else {
            // A small copy of an outage, with the colours used in the plot but solid edges.
            cairo_set_source_rgb(cr, kAwayShade[0], kAwayShade[1], kAwayShade[2]);
            cairo_rectangle(cr, lx - 2, ly - 10, 10, 12);
            cairo_fill(cr);
            cairo_set_line_width(cr, 1.5);
            cairo_set_source_rgb(cr, kGoneEdge[0], kGoneEdge[1], kGoneEdge[2]);
            cairo_move_to(cr, lx - 2, ly - 10);
            cairo_line_to(cr, lx - 2, ly + 2);
            cairo_stroke(cr);
            cairo_set_source_rgb(cr, kBackEdge[0], kBackEdge[1], kBackEdge[2]);
            cairo_move_to(cr, lx + 8, ly - 10);
            cairo_line_to(cr, lx + 8, ly + 2);
            cairo_stroke(cr);
        }
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        cairo_move_to(cr, lx + 12, ly);
        cairo_show_text(cr, e.text);
        cairo_text_extents_t ext;
        cairo_text_extents(cr, e.text, &ext);
        // Has to be the same sum as in the measuring loop above, or the legend no longer ends
        // where it was laid out to.
        lx += 12 + ext.x_advance + 14;
    }
}

}  // namespace

// Fault values are left out, as a single 11.2390 would squeeze ordinary readings into the bottom
// of the plot. A largest reading of 2.0 gives 2.2. With no reading above 0 the top is 1, so the
// scale never divides by 0.
double distanceAxisTop(const std::vector<PlotPoint> &points)
{
    double top = 0;
    for (const PlotPoint &p : points)
        if (p.valid && !p.faultValue) top = std::max(top, p.distance);
    return top > 0 ? top * 1.1 : 1;
}

// The comparison is case-sensitive, so ".PNG" is not known. writePlot() does not ask here: it
// draws a PNG for whatever does not end in ".svg".
bool plotFormatKnown(const std::string &path) { return endsWith(path, ".png") || endsWith(path, ".svg"); }

bool writePlot(const std::string &path, const std::vector<PlotPoint> &points, const std::vector<PlotOutage> &outages,
               const std::string &title, std::string &error)
{
    // Drawing beside the target leaves an earlier plot untouched until the new one is complete.
    const std::string part = path + ".part";
    cairo_surface_t *surface = endsWith(path, ".svg") ? cairo_svg_surface_create(part.c_str(), kWidth, kHeight)
                                                      : cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
    // If the surface could not be created, cairo returns an inert one and the drawing calls do
    // nothing. The error stays on the surface and is picked up below.
    cairo_t *cr = cairo_create(surface);
    draw(cr, points, outages, title);
    cairo_destroy(cr);
    // A PNG has to be written out explicitly, and before the surface is finished. An SVG surface
    // writes its own file as it is finished, so there is nothing to do for it yet.
    cairo_status_t status =
        endsWith(path, ".svg") ? CAIRO_STATUS_SUCCESS : cairo_surface_write_to_png(surface, part.c_str());
    cairo_surface_finish(surface);
    // Read after finishing, as this is where a failed SVG write shows up. An earlier PNG error is
    // kept, not overwritten.
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        std::remove(part.c_str());
        error = "--plot " + path + ": " + cairo_status_to_string(status);
        return false;
    }
    // On failure the temporary file is removed and the target stays as it was.
    if (std::rename(part.c_str(), path.c_str()) != 0) {
        std::remove(part.c_str());
        error = "--plot " + path + ": cannot replace the file";
        return false;
    }
    return true;
}

}  // namespace monitor
