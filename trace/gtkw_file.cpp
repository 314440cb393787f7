#include "trace/gtkw_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "protocol/timing.h"
#include "trace/beside.h"

namespace trace {

namespace {

// The window the file asks for (a window manager may give it), and the wave pane GTKWave opens
// without one, in pixels: a pass and a tenth fills the smaller.
constexpr int kWindowWidth = 1400;
constexpr int kWindowHeight = 700;
constexpr int kSignalsWidth = 160;
constexpr double kWavePixels = 800;
// GTKWave's zoom z shows 2^-z time units across about this many pixels (measured with GTKWave
// 3.3 at zooms -13.5, -17 and -20.6).
constexpr double kZoomFramePixels = 147;

// GTKWave's trace flags: a 1-bit wire shown in binary, right-justified; group start and end.
constexpr const char *kWireFlags = "@28";
constexpr const char *kGroupBegin = "@800200";
constexpr const char *kGroupEnd = "@1000200";

std::string baseName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The save file's names are quoted: a quote or a line break in one would end it early.
std::string quoted(const std::string &name)
{
    std::string text;
    for (char c : name) text += c == '"' || c == '\n' || c == '\r' ? '_' : c;
    return "\"" + text + "\"";
}

}  // namespace

std::string gtkwPathFor(const std::string &vcdPath) { return besidePath(vcdPath, ".vcd", ".gtkw"); }

std::string gtkwText(const std::string &vcdPath, const std::string &gtkwPath, const VcdSummary &summary,
                     const TracePins &pins)
{
    const double nsPerPixel = protocol::kPassSeconds * 1e9 * 1.1 / kWavePixels;
    const double zoom = -std::log2(nsPerPixel * kZoomFramePixels);
    const std::vector<int64_t> &bursts = summary.burstNs;
    int64_t start = summary.startNs;
    if (!bursts.empty())
        start = std::max(start, bursts.front() - static_cast<int64_t>(protocol::kPassSeconds * 1e9 * 0.05));

    std::string text = "[*] ranvale line trace: SPI0, UART0 and the static outputs; named markers at the first " +
                       std::to_string(kMaxBurstMarks) + " burst-and-listen frames\n";
    // With [savefile] the dump file's name is taken relative to this file wherever it is opened.
    text += "[dumpfile] " + quoted(baseName(vcdPath)) + "\n";
    text += "[savefile] " + quoted(baseName(gtkwPath)) + "\n";
    text += "[timestart] " + std::to_string(start) + "\n";
    text += "[size] " + std::to_string(kWindowWidth) + " " + std::to_string(kWindowHeight) + "\n[pos] -1 -1\n";
    char zoomText[32];
    std::snprintf(zoomText, sizeof zoomText, "*%.6f ", zoom);
    text += zoomText + std::to_string(bursts.empty() ? -1 : bursts.front());
    for (size_t i = 0; i < kMaxBurstMarks; ++i) text += " " + std::to_string(i < bursts.size() ? bursts[i] : -1);
    text += "\n";
    for (size_t i = 0; i < bursts.size() && i < kMaxBurstMarks; ++i)
        text += "[markername] " + std::string(1, static_cast<char>('A' + i)) + "burst " + std::to_string(i + 1) + "\n";
    text += "[signals_width] " + std::to_string(kSignalsWidth) + "\n[sst_expanded] 0\n";
    std::string group;
    for (const TraceSignal &s : traceSignals(pins)) {
        if (s.group != group) {
            if (!group.empty()) text += std::string(kGroupEnd) + "\n-" + group + "\n";
            group = s.group;
            text += std::string(kGroupBegin) + "\n-" + group + "\n" + kWireFlags + "\n";
        }
        text += "board." + s.name + "\n";
    }
    if (!group.empty()) text += std::string(kGroupEnd) + "\n-" + group + "\n";
    return text;
}

}  // namespace trace
