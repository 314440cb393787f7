/*
 * Turns command-line options into a filled sim::RunSetup. addRunOptions registers a handler per
 * option; while Program parses, the handlers write values into the setup, and what later checks
 * need into one Given record they share. Rules that span options wait until parsing is over, so
 * the order of most options is free; --width and --amplitude are the exception, as they change the
 * object of the latest --distance. Values out of range are refused by throwing, and the parsing
 * helpers for windows, scene files and object figures can also be called on their own.
 */
#include "apps/run_options.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "apps/run_outputs.h"
#include "protocol/input_error.h"
#include "protocol/input_file.h"
#include "protocol/timing.h"
#include "sim/scene_file.h"

namespace apps {

namespace {

// 16 << 20 is 16777216 bytes; the messages shift it back by 20 to print 16 MB.
constexpr size_t kMaxSceneFileBytes = 16 << 20;  // far beyond any scene worth writing by hand

// A time no later than the trace's clock can name.
bool parseTraceTime(const std::string &text, double &seconds)
{
    // The limit is compared only after a successful parse. A time beyond it returns false although
    // seconds may already hold it, so callers must go by the result.
    return parseTime(text, seconds) && seconds <= trace::kLatestTraceSeconds;
}

// "9e+09 s": the latest time a window may name.
std::string latestWindowTime()
{
    // %g prints at most six significant digits and an exponent, so the text with its unit fits
    // well within 32 characters.
    char text[32];
    std::snprintf(text, sizeof text, "%g s", trace::kLatestTraceSeconds);
    return text;
}

}  // namespace

// Splits the text at its one colon and parses each side; a side left empty keeps the TimeWindow
// default. "150ms:400ms" gives 0.15 to 0.4, and "2s:" starts at 2 with the default end. Whatever
// is returned has its end after its start.
trace::TimeWindow parseTimeWindow(const std::string &text)
{
    size_t colon = text.find(':');
    // The second search starts just past the first colon, so "1:2:3" is refused along with text
    // that has no colon.
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos)
        throw BadValue("'" + text + "' is not a window T0:T1 (times in seconds, or with a unit s, ms, us, ns)");
    trace::TimeWindow w;
    std::string a = text.substr(0, colon), b = text.substr(colon + 1);
    // The empty test comes first in each half, so parseTraceTime never sees an empty side and the
    // default in w stays untouched.
    if ((!a.empty() && !parseTraceTime(a, w.start)) || (!b.empty() && !parseTraceTime(b, w.end)))
        throw BadValue("'" + text +
                       "' is not a window T0:T1 (times in seconds, or with a unit s, ms, us, ns, each at most " +
                       latestWindowTime() + ")");
    // Equal ends are refused too: "2:2" spans no time. The defaults take part in this comparison
    // when a side was left out.
    if (w.end <= w.start) throw BadValue("'" + text + "' is an empty window: T1 must lie after T0");
    return w;
}

// Read errors, oversize files and parse errors all leave here as InputError with the path in the
// message, so a caller has one exception type to handle for them.
sim::Scene readSceneFile(const std::string &path)
{
    protocol::InputText in = protocol::readInput(path, kMaxSceneFileBytes);
    if (in.error) throw protocol::InputError("cannot read '" + path + "': " + std::strerror(in.error));
    if (in.tooLarge)
        throw protocol::InputError("'" + path + "' is larger than " + std::to_string(kMaxSceneFileBytes >> 20) +
                                   " MB: not a scene file");
    try {
        // The text is handed over to the parser, so in.text must not be read after this call.
        return sim::parseSceneFile(std::move(in.text));
    } catch (const protocol::InputError &e) {
        // The parser receives the text alone and cannot name the file, so the path is put in front
        // of its message here.
        throw protocol::InputError(path + ": " + e.what());
    }
}

// Holds the bounds and the wording for an object's three figures in one place. The lower bound is
// 0 for each; just the amplitude has a real upper bound, 1.
double objectFigure(const std::string &value, ObjectFigure figure)
{
    // The largest finite double: no finite value lies above it, so distance and width have in
    // effect no upper limit.
    const double unbounded = std::numeric_limits<double>::max();
    struct Rule {
        double max;
        const char *what;
    };
    // The last branch takes whatever is neither distance nor width, so a new ObjectFigure needs
    // its own case or it would be held to the amplitude's 0 to 1.
    const Rule rule = figure == ObjectFigure::distance ? Rule{unbounded, "a distance in metres (0 or more)"}
                      : figure == ObjectFigure::width  ? Rule{unbounded, "an echo width in microseconds (0 or more)"}
                                                       : Rule{1, "an amplitude from 0 to 1"};
    return decimalValue(value, 0, rule.max, rule.what);
}

namespace {

// What the command line has given so far, for the checks that span options.
struct Given {
    // In command-line order; the last element is the one --width and --amplitude change.
    std::vector<sim::SceneObject> objects;  // one per --distance
    // The scene itself goes straight into the setup; the name is kept for the conflict check and
    // the list of files. Empty means the option was not given.
    std::string sceneFile;                  // --scene
    bool window = false;                    // --vcd-window
    bool samplerate = false;                // --samplerate
    // Later faults do not overwrite it, so the error names the first one given.
    std::string firstFault;                 // the first wire-fault option, for a fault without a chip
};

}  // namespace

// The handlers registered here keep a reference to setup, which must therefore outlive the parsing
// done by program. An option that is not given leaves its field in setup as the caller had it.
void addRunOptions(Program &program, sim::RunSetup &setup)
{
    // The handlers run after this function has returned, so a local Given would be gone by then.
    // Each handler that needs it copies the pointer, and they all see the same record.
    auto given = std::make_shared<Given>();
    sim::RunSetup &o = setup;
    auto time = [](const std::string &value) {
        double t;
        // t has no value until the parse succeeds, so the throw must come before the return reads
        // it.
        if (!parseTraceTime(value, t)) throw notA(value, "a time (seconds, or with a unit s, ms, us, ns)");
        return t;
    };
    // The reference points into the vector and is good until the next --distance grows it, so
    // handlers use it at once and do not keep it.
    auto lastObject = [given]() -> sim::SceneObject & {
        if (given->objects.empty()) throw BadValue("give --distance first (it applies to the last object)");
        return given->objects.back();
    };

    program.option("--distance", "M",
                   "add an object M metres away (repeatable; default: one object at " +
                       shown(sim::SceneObject().distanceMetres) + " m)",
                   [=](const std::string &v) {
                       // Starts with the default width and amplitude. In "--distance 2 --width 300
                       // --distance 5" the 300 belongs to the object at 2 m, and the one at 5 m
                       // keeps the default width.
                       sim::SceneObject object;
                       object.distanceMetres = objectFigure(v, ObjectFigure::distance);
                       given->objects.push_back(object);
                   });
    program.option("--width", "US",
                   "echo width in microseconds of the last --distance object (default " +
                       shown(sim::SceneObject().widthMicroseconds) + ")",
                   [=](const std::string &v) {
                       // Fetched before the value is parsed, so a missing --distance is reported
                       // ahead of a bad number.
                       sim::SceneObject &object = lastObject();
                       object.widthMicroseconds = objectFigure(v, ObjectFigure::width);
                   });
    program.option(
        "--amplitude", "A",
        "echo amplitude of the last --distance object, 0 to 1 (default " + shown(sim::SceneObject().amplitude) + ")",
        [=](const std::string &v) {
            sim::SceneObject &object = lastObject();
            object.amplitude = objectFigure(v, ObjectFigure::amplitude);
        });
    program.option("--scene", "FILE",
                   "the scene over time instead of --distance: a CSV whose first row names the columns "
                   "time_s, then per object distance_m [width_us] [amplitude], and optionally mode (linear "
                   "between rows, the default, or step); the chip measures the scene as it stands at each "
                   "burst-and-listen. At most " +
                       std::to_string(kMaxSceneFileBytes >> 20) + " MB and " + std::to_string(sim::kMaxSceneObjects) +
                       " objects; in memory the file's own size and 12 bytes a row",
                   [given, &o](const std::string &v) {
                       // An empty name must be refused, because the checks after parsing take an
                       // empty sceneFile to mean no --scene.
                       if (v.empty()) throw notA(v, "a scene file");
                       // The file is read while options are still being parsed. If --scene is
                       // repeated, the last file replaces the scene before it.
                       o.scene = readSceneFile(v);
                       given->sceneFile = v;
                   });
    program.option(
        "--lines", "N",
        "stop after N distance lines (default " + std::to_string(sim::RunSetup().lines) + "; " + kLinesHelp + ")",
        [&o](const std::string &v) { o.lines = static_cast<int>(parseLineCount(v)); });
    program.option("--chip", "MODE",
                   "ok: the chip model answers; absent-high / absent-low: no chip, the controller-in line "
                   "floats high (reads 0xFF) or is pulled low (0x00)",
                   [&o](const std::string &v) {
                       if (v == "ok") o.chip = sim::ChipPresence::ok;
                       else if (v == "absent-high") o.chip = sim::ChipPresence::absentHigh;
                       else if (v == "absent-low") o.chip = sim::ChipPresence::absentLow;
                       else throw notA(v, "one of ok, absent-high, absent-low");
                   });
    program.option("--seed", "N",
                   "the seed of the wire faults below (default " + std::to_string(sim::WireFaultPlan().seed) +
                       "): the same seed and options give the same faults, in ranvale_sim and ranvale_emu alike",
                   [&o](const std::string &v) {
                       o.faults.seed = wholeValue(v, 0, UINT64_MAX, "a seed from 0 to 18446744073709551615");
                   });
    // The pointer to member lets one handler body serve the three probabilities: each row says
    // which field of the fault plan it sets.
    struct Probability {
        const char *name;
        double sim::WireFaultPlan::*field;
        const char *help;
    };
    for (const Probability &p :
         {Probability{"--miso-flip", &sim::WireFaultPlan::misoFlip,
                      "probability per answer byte of one flipped bit on controller-in"},
          Probability{"--miso-drop", &sim::WireFaultPlan::misoDrop,
                      "probability per answer byte that the chip does not drive it (the line reads high; the "
                      "answer goes on one filler byte later)"},
          Probability{"--mosi-flip", &sim::WireFaultPlan::mosiFlip,
                      "probability per byte to the chip of one flipped bit on controller-out (the chip then "
                      "rejects the frame by its checksum)"}}) {
        // Copied, as is field, because the handler runs long after the loop and its temporary
        // table have ended.
        const std::string name = p.name;
        program.option(name, "P", p.help, [=, &o, field = p.field](const std::string &v) {
            const double probability = decimalValue(v, 0, 1, "a probability from 0 to 1");
            o.faults.*field = probability;
            // A probability of 0 is stored but does not count as a fault, so "--miso-flip 0 --chip
            // absent-high" passes the later check.
            if (probability > 0 && given->firstFault.empty()) given->firstFault = name;
        });
    }
    program.option("--chip-reset-at", "T",
                   "a power glitch: the chip loses its register image at virtual time T (seconds, or with a "
                   "unit; repeatable)",
                   [=, &o](const std::string &v) {
                       // Times are appended as given; nothing here sorts them or drops duplicates.
                       o.faults.chipResets.push_back(time(v));
                       if (given->firstFault.empty()) given->firstFault = "--chip-reset-at";
                   });
    program.option("--chip-absent", "T0:T1",
                   "the chip unplugged from T0 to T1 (T1 empty: for good), then back from power-up (repeatable)",
                   [=, &o](const std::string &v) {
                       // Same syntax and checks as --vcd-window: with "2s:" the end stays at the
                       // TimeWindow default.
                       const trace::TimeWindow span = parseTimeWindow(v);
                       o.faults.chipAbsent.push_back({span.start, span.end});
                       if (given->firstFault.empty()) given->firstFault = "--chip-absent";
                   });
    program.flag("--raw", o.outputs.raw, "write the exact UART bytes to standard output instead of the display");
    program.option("--vcd", "FILE",
                   "write the lines SPI0 clock " + protocol::pinName(protocol::kSpiClockPin) + ", controller-out " +
                       protocol::pinName(protocol::kControllerOutPin) + ", controller-in " +
                       protocol::pinName(protocol::kControllerInPin) + ", UART0 transmit " +
                       protocol::pinName(protocol::kUartTxPin) +
                       " and the static outputs as a Value Change Dump (1 ns), and beside NAME.vcd a GTKWave "
                       "save file NAME.gtkw that shows them",
                   [&o](const std::string &v) {
                       // An empty vcdFile means no VCD was asked for, so an empty name would later
                       // look like a missing option.
                       if (v.empty()) throw notA(v, "a file name");
                       o.outputs.vcdFile = v;
                   });
    program.option("--sr", "FILE",
                   "write the same lines as a sigrok session (libsigrok's srzip), and beside NAME.sr a "
                   "PulseView setup NAME.pvs with its SPI and UART decoders set (see --samplerate for its size)",
                   [&o](const std::string &v) {
                       if (v.empty()) throw notA(v, "a file name");
                       o.outputs.srFile = v;
                   });
    program.option("--samplerate", "HZ",
                   "the samples per second of --sr, from 1 to " + std::to_string(protocol::kCpuHz) +
                       " (the default: the CPU clock, every edge on its cycle); one byte a sample, " +
                       std::to_string(protocol::kCpuHz / 1000000) +
                       " MB a virtual second at the default before compression, about 25 KB in the file and 0.1 s "
                       "of host time",
                   [=, &o](const std::string &v) {
                       o.outputs.srSamplerate =
                           wholeValue(v, 1, protocol::kCpuHz,
                                      "a sample rate from 1 to " + std::to_string(protocol::kCpuHz) + " Hz");
                       // Noted separately because the stored rate alone cannot show whether the
                       // option was given: it may equal the default.
                       given->samplerate = true;
                   });
    program.option("--vcd-window", "T0:T1",
                   "keep only that span of virtual time in the traces of --vcd and --sr; seconds, or with a unit: 1.7:1.9, "
                   "150ms:400ms, 2s: (transfers the window cuts are left out)",
                   [=, &o](const std::string &v) {
                       // One window serves both trace formats, although the fields it fills are
                       // named after VCD.
                       const trace::TimeWindow w = parseTimeWindow(v);
                       o.outputs.vcdStart = w.start;
                       o.outputs.vcdEnd = w.end;
                       given->window = true;
                   });
    program.flag("--frames", o.outputs.frames,
                 "one line per SPI frame as the chip model parsed it, before the distance line of its pass: "
                 "time, command, payload, checksum verdict, reply and what it decodes to (on standard error "
                 "with --raw)");

    // The list is built when the callback is run, not at registration, when the file names are not
    // yet known.
    program.files([given, &o] {
        std::vector<NamedFile> files{inputFile("--scene", given->sceneFile)};
        for (NamedFile &f : runOutputFiles(o.outputs)) files.push_back(std::move(f));
        return files;
    });
    // These checks need the whole command line. Done inside the handlers, they would depend on
    // which option came first.
    program.afterParse([given, &o] {
        if (given->window && o.outputs.vcdFile.empty() && o.outputs.srFile.empty())
            throw UsageError("--vcd-window: give --vcd FILE or --sr FILE too");
        if (given->samplerate && o.outputs.srFile.empty()) throw UsageError("--samplerate: give --sr FILE too");
        // Catches "--chip absent-low --miso-flip 0.1" in either order, naming --miso-flip as the
        // option at fault.
        if (!given->firstFault.empty() && o.chip != sim::ChipPresence::ok)
            throw UsageError(given->firstFault + ": there is no chip to fault with --chip absent-high or absent-low");
        if (!given->objects.empty() && !given->sceneFile.empty())
            throw UsageError("--scene: give either --scene FILE or --distance, not both");
        // Without --distance the scene is left alone: it is then the one read from --scene or the
        // one setup came with.
        if (!given->objects.empty()) o.scene = sim::Scene(given->objects);
    });
}

// Fills setup from a list of arguments without running anything. The Program is temporary: its
// handlers go when it does, and the results remain in the caller's setup.
void parseRunOptions(const std::vector<std::string> &args, sim::RunSetup &setup)
{
    Program program("ranvale_sim", "");
    addRunOptions(program, setup);
    program.parse(args);
}

// The middle dot is written as its two UTF-8 bytes. A hex escape takes in each hex digit that
// follows, so the quote right after \xB7 also ends it; a digit or a letter from a to f there would
// change the byte.
const char kDisplayHelp[] =
    "Display: one line per distance line, as a serial terminal shows it, after the virtual time\n"
    "its last character left the wire. The line's leading CR LF is not printed; each of the five\n"
    "zero bytes that pad the label field is shown as a middle dot (U+00B7, '\xC2\xB7'), any other\n"
    "control byte as \\xNN.\n";

}  // namespace apps
