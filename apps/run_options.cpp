#include "apps/run_options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/scene_file.h"

namespace apps {

namespace {

constexpr int kMaxLines = 1000000;
constexpr std::streamsize kMaxSceneFileBytes = 16 << 20;  // far beyond any scene worth writing by hand

// A plain decimal number ("1.2", "2e-3"): no hexadecimal, no leading blanks, which strtod would take.
bool parseNumber(const std::string &text, double &value)
{
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos) return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(value);
}

bool parseTime(std::string text, double &seconds)
{
    double scale = 1.0;
    struct Unit {
        const char *suffix;
        double scale;
    };
    for (Unit u : {Unit{"ns", 1e-9}, Unit{"us", 1e-6}, Unit{"ms", 1e-3}, Unit{"s", 1.0}}) {
        size_t n = std::char_traits<char>::length(u.suffix);
        if (text.size() > n && text.compare(text.size() - n, n, u.suffix) == 0) {
            text.resize(text.size() - n);
            scale = u.scale;
            break;
        }
    }
    if (text.empty()) return false;
    char *end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(value) || value < 0) return false;
    seconds = value * scale;
    return seconds <= trace::kLatestTraceSeconds;
}

// "9e+09 s": the latest time a window may name.
std::string latestWindowTime()
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", trace::kLatestTraceSeconds);
    return text;
}

bool parseSeed(const std::string &text, uint64_t &value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 20) return false;
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

bool parseCount(const std::string &text, int &value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return false;
    value = static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
    return true;
}

}  // namespace

bool parseTimeWindow(const std::string &text, trace::TimeWindow &window, std::string &error)
{
    size_t colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
        error = "'" + text + "' is not a window T0:T1 (times in seconds, or with a unit s, ms, us, ns)";
        return false;
    }
    trace::TimeWindow w;
    std::string a = text.substr(0, colon), b = text.substr(colon + 1);
    if ((!a.empty() && !parseTime(a, w.start)) || (!b.empty() && !parseTime(b, w.end))) {
        error = "'" + text + "' is not a window T0:T1 (times in seconds, or with a unit s, ms, us, ns, each at most " +
                latestWindowTime() + ")";
        return false;
    }
    if (w.end <= w.start) {
        error = "'" + text + "' is an empty window: T1 must lie after T0";
        return false;
    }
    window = w;
    return true;
}

bool readSceneFile(const std::string &path, sim::Scene &scene, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::string text(static_cast<size_t>(kMaxSceneFileBytes) + 1, '\0');
    in.read(text.data(), kMaxSceneFileBytes + 1);
    if (in.bad()) {
        error = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > static_cast<size_t>(kMaxSceneFileBytes)) {
        error = "'" + path + "' is larger than 16 MB: not a scene file";
        return false;
    }
    std::string why;
    if (!sim::parseSceneFile(text, scene, why)) {
        error = path + ": " + why;
        return false;
    }
    return true;
}

namespace {

// The error stays one line whatever the arguments held: control bytes are shown as \xNN.
std::string oneLine(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            out += code;
        }
    }
    return out;
}

bool parseArguments(const std::vector<std::string> &args, RunOptions &options, std::string &error,
                    const ExtraOptionHandler &extra);

}  // namespace

bool parseRunOptions(const std::vector<std::string> &args, RunOptions &options, std::string &error,
                     const ExtraOptionHandler &extra)
{
    if (parseArguments(args, options, error, extra)) return true;
    error = oneLine(error);
    return false;
}

namespace {

bool parseArguments(const std::vector<std::string> &args, RunOptions &options, std::string &error,
                    const ExtraOptionHandler &extra)
{
    bool sceneGiven = false;
    bool windowGiven = false;
    std::string firstFault;  // the first wire-fault option given, for a fault without a chip
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inlineValue = false;
        size_t eq = name.find('=');
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inlineValue = true;
        }
        auto takeValue = [&]() -> bool {
            if (inlineValue) return true;
            if (i + 1 >= args.size()) {
                error = name + ": missing value";
                return false;
            }
            value = args[++i];
            return true;
        };
        auto badValue = [&](const char *what) {
            error = name + ": '" + value + "' is not " + what;
            return false;
        };
        auto flag = [&](bool &set) {
            if (inlineValue) {
                error = flagValueError(name);
                return false;
            }
            set = true;
            return true;
        };

        if (name == "--help" || name == "-h") {
            if (!flag(options.help)) return false;
        } else if (name == "--raw") {
            if (!flag(options.raw)) return false;
        } else if (name == "--frames") {
            if (!flag(options.frames)) return false;
        } else if (name == "--vcd") {
            if (!takeValue()) return false;
            if (value.empty()) return badValue("a file name");
            options.vcdFile = value;
        } else if (name == "--vcd-window") {
            if (!takeValue()) return false;
            std::string why;
            if (!parseTimeWindow(value, options.vcdWindow, why)) {
                error = name + ": " + why;
                return false;
            }
            windowGiven = true;
        } else if (name == "--distance") {
            if (!takeValue()) return false;
            double metres;
            if (!parseNumber(value, metres) || metres < 0) return badValue("a distance in metres (0 or more)");
            if (!sceneGiven) options.scene.clear();
            sceneGiven = true;
            sim::SceneObject object;
            object.distanceMetres = metres;
            options.scene.push_back(object);
        } else if (name == "--width" || name == "--amplitude") {
            if (!takeValue()) return false;
            if (!sceneGiven) {
                error = name + ": give --distance first (it applies to the last object)";
                return false;
            }
            double number;
            if (name == "--width") {
                if (!parseNumber(value, number) || number < 0)
                    return badValue("an echo width in microseconds (0 or more)");
                options.scene.back().widthMicroseconds = number;
            } else {
                if (!parseNumber(value, number) || number < 0 || number > 1)
                    return badValue("an amplitude from 0 to 1");
                options.scene.back().amplitude = number;
            }
        } else if (name == "--scene") {
            if (!takeValue()) return false;
            if (value.empty()) return badValue("a scene file");
            std::string why;
            if (!readSceneFile(value, options.fileScene, why)) {
                error = name + ": " + why;
                return false;
            }
            options.sceneFile = value;
        } else if (name == "--seed") {
            if (!takeValue()) return false;
            if (!parseSeed(value, options.faults.seed)) return badValue("a seed from 0 to 18446744073709551615");
        } else if (name == "--miso-flip" || name == "--miso-drop" || name == "--mosi-flip") {
            if (!takeValue()) return false;
            double p;
            if (!parseNumber(value, p) || p < 0 || p > 1) return badValue("a probability from 0 to 1");
            (name == "--miso-flip"   ? options.faults.misoFlip
             : name == "--miso-drop" ? options.faults.misoDrop
                                     : options.faults.mosiFlip) = p;
            if (p > 0 && firstFault.empty()) firstFault = name;
        } else if (name == "--chip-reset-at") {
            if (!takeValue()) return false;
            double t;
            if (!parseTime(value, t)) return badValue("a time (seconds, or with a unit s, ms, us, ns)");
            options.faults.chipResets.push_back(t);
            if (firstFault.empty()) firstFault = name;
        } else if (name == "--chip-absent") {
            if (!takeValue()) return false;
            trace::TimeWindow span;
            std::string why;
            if (!parseTimeWindow(value, span, why)) {
                error = name + ": " + why;
                return false;
            }
            options.faults.chipAbsent.push_back({span.start, span.end});
            if (firstFault.empty()) firstFault = name;
        } else if (name == "--lines") {
            if (!takeValue()) return false;
            int lines;
            if (!parseCount(value, lines) || lines < 1 || lines > kMaxLines)
                return badValue("a line count from 1 to 1000000");
            options.lines = lines;
        } else if (name == "--chip") {
            if (!takeValue()) return false;
            if (value == "ok") options.chip = sim::ChipPresence::ok;
            else if (value == "absent-high") options.chip = sim::ChipPresence::absentHigh;
            else if (value == "absent-low") options.chip = sim::ChipPresence::absentLow;
            else return badValue("one of ok, absent-high, absent-low");
        } else {
            int taken = 0;
            if (extra) {
                std::string extraError;
                taken = extra(args, i, extraError);
                if (!extraError.empty()) {
                    error = extraError;
                    return false;
                }
            }
            if (taken <= 0) {
                error = args[i] + ": unknown option (see --help)";
                return false;
            }
            i += static_cast<size_t>(taken) - 1;
        }
    }
    if (windowGiven && options.vcdFile.empty()) {
        error = "--vcd-window: give --vcd FILE too";
        return false;
    }
    if (!firstFault.empty() && options.chip != sim::ChipPresence::ok) {
        error = firstFault + ": there is no chip to fault with --chip absent-high or absent-low";
        return false;
    }
    if (sceneGiven && !options.sceneFile.empty()) {
        error = "--scene: give either --scene FILE or --distance, not both";
        return false;
    }
    if (!sceneGiven) options.scene = sim::defaultScene();
    return true;
}

}  // namespace

std::string runOptionsHelp(const std::string &programOptions)
{
    return "  --distance M     add an object M metres away (repeatable; default: one object at 1.2 m)\n"
           "  --width US       echo width in microseconds of the last --distance object (default 320)\n"
           "  --amplitude A    echo amplitude of the last --distance object, 0 to 1 (default 0.5)\n"
           "  --scene FILE     the scene over time instead of --distance: a CSV whose first row names\n"
           "                   the columns time_s, then per object distance_m [width_us] [amplitude],\n"
           "                   and optionally mode (linear between rows, the default, or step); the\n"
           "                   chip measures the scene as it stands at each burst-and-listen\n"
           "  --lines N        stop after N distance lines (default 5)\n"
           "  --chip MODE      ok: the chip model answers; absent-high / absent-low: no chip, the\n"
           "                   controller-in line floats high (reads 0xFF) or is pulled low (0x00)\n"
           "  --seed N         the seed of the wire faults below (default 0): the same seed and options\n"
           "                   give the same faults, in ranvale_sim and ranvale_emu alike\n"
           "  --miso-flip P    probability per answer byte of one flipped bit on controller-in\n"
           "  --miso-drop P    probability per answer byte that the chip does not drive it (the line\n"
           "                   reads high; the answer goes on one filler byte later)\n"
           "  --mosi-flip P    probability per byte to the chip of one flipped bit on controller-out\n"
           "                   (the chip then rejects the frame by its checksum)\n"
           "  --chip-reset-at T  a power glitch: the chip loses its register image at virtual time T\n"
           "                   (seconds, or with a unit; repeatable)\n"
           "  --chip-absent T0:T1  the chip unplugged from T0 to T1 (T1 empty: for good), then back\n"
           "                   from power-up (repeatable)\n"
           "  --raw            write the exact UART bytes to standard output instead of the display\n"
           "  --vcd FILE       write the lines SPI0 clock PA11, controller-out PA18, controller-in PA4,\n"
           "                   UART0 transmit PA27 and the static outputs as a Value Change Dump (1 ns)\n"
           "  --vcd-window T0:T1  keep only that span of virtual time in the trace; seconds, or with a\n"
           "                   unit: 1.7:1.9, 150ms:400ms, 2s: (transfers the window cuts are left out)\n"
           "  --frames         one line per SPI frame as the chip model parsed it, before the distance\n"
           "                   line of its pass: time, command, payload, checksum verdict, reply and\n"
           "                   what it decodes to (on standard error with --raw)\n" +
           programOptions +
           "  -h, --help       show this help\n"
           "\n"
           "Display: one line per distance line, as a serial terminal shows it, after the virtual time\n"
           "its last character left the wire. The line's leading CR LF is not printed; each of the five\n"
           "zero bytes that pad the label field is shown as a middle dot (U+00B7, '\xC2\xB7'), any other\n"
           "control byte as \\xNN.\n";
}

}  // namespace apps
