// Distance over time, drawn at the end of a run as a PNG or SVG picture.
#ifndef MONITOR_PLOT_H
#define MONITOR_PLOT_H

#include <string>
#include <vector>

namespace monitor {

struct PlotPoint {
    double seconds = 0;  // since the start of the run
    double distance = 0;
    bool valid = true;        // a malformed line is marked on the time axis
    bool faultValue = false;  // 11.2390 or 0.00000: what the board prints without a chip, no distance
    bool afterOutage = false;  // the first point after the device went away: the trace breaks before it
};

// A span the device was away: shaded, its edges marked gone and back.
struct PlotOutage {
    double gone = 0;
    double back = 0;        // when it came back, or the run's end
    bool cameBack = false;  // false: it was still away when the run ended
};

// The top of the distance axis: above the highest reading, fault values left out, so that a run of
// 11.2390 does not squash the readings into a strip (fault values are drawn along the edges).
double distanceAxisTop(const std::vector<PlotPoint> &points);

// True when `path` ends in .png or .svg (the picture's format).
bool plotFormatKnown(const std::string &path);

// Draws the points and the outages into `path` (written beside it first, then renamed, so a
// failed run leaves no half picture). `title` goes above the plot. On failure says why in `error`.
bool writePlot(const std::string &path, const std::vector<PlotPoint> &points, const std::vector<PlotOutage> &outages,
               const std::string &title, std::string &error);

}  // namespace monitor

#endif
