// Serial monitor for the board, real or emulated: finds the distance lines in the UART's bytes,
// shows each reading with its time, keeps the figures and names what the stream says is wrong.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "apps/program.h"
#include "monitor/byte_capture.h"
#include "monitor/diagnosis.h"
#include "monitor/output.h"
#include "monitor/plot.h"
#include "monitor/serial_device.h"
#include "monitor/session.h"
#include "protocol/counted.h"
#include "protocol/expected.h"
#include "protocol/input_error.h"
#include "protocol/line.h"
#include "protocol/timing.h"

namespace {

// The UART settings are taken from the protocol code and not written out, so the help follows a
// change of the board's rate.
std::string usageText()
{
    return "Usage: ranvale_monitor [options] PORT\n"
           "       ranvale_monitor [options] -\n"
           "       ranvale_monitor [options] --replay FILE\n"
           "       ranvale_monitor --list\n"
           "Reads the board's UART (" +
           protocol::uartSettingsText() +
           ", or another rate by --baud; raw, no flow control, the port locked\n"
           "for this program), finds its distance lines by their CR LF and label, and shows one reading\n"
           "per line with its host time and the interval since the line before. Anything else is shown\n"
           "in hex with its verdict: cut, bad label, bad padding, bad number, noise; the tail of a line\n"
           "the monitor joined mid-way is shown too, and is no fault.\n";
}

using apps::shown;

std::string footerText()
{
    using monitor::Finding;
    using monitor::findingText;
    // Default settings, read only for their numbers. monitorRun starts from the session's defaults
    // and changes just the period and the spike, so the run lengths, silence and tolerance shown
    // here are the ones in force.
    const monitor::DiagnosisSettings d;
    return std::string("Findings, each named once as soon as the evidence is there:\n") + "  " +
           protocol::counted(d.faultRun, "reading") + " in a row of " + protocol::controllerInHighText() +
           " (or every reading of a shorter run):\n"
           "    " +
           findingText(Finding::controllerInHigh) + "\n  the same of " + protocol::controllerInLowText() + ": " +
           findingText(Finding::controllerInLow) + "\n  no byte for " + shown(d.silenceSeconds) +
           " s: " + findingText(Finding::noData) + "\n  " + protocol::counted(2 * protocol::kLineBytes, "byte") +
           " without a valid line: " + findingText(Finding::notLines) + "\n  the median of the last " +
           protocol::counted(d.periodWindow, "interval") + " off the period by more than " +
           shown(d.periodTolerance * 100) +
           " %:\n"
           "    " +
           findingText(Finding::periodOff) +
           "\n  a jump between two readings beyond --spike: " + findingText(Finding::spike) +
           "\n"
           "\n"
           "On a terminal a status line under the view shows the counts, the interval's mean and spread\n"
           "against the period and the last readings as a chart; at the end it goes to standard error.\n"
           "Exit status: 0 every line valid and nothing found; 1 a finding, a malformed line, a device\n"
           "that went away or an output that could not be written; 2 bad arguments or input.\n";
}

constexpr uint64_t kMaxChart = 1000;
constexpr double kMaxSeconds = 1e9;  // about 31 years
constexpr double kMaxSpikeMetres = 1000;
// The single source of the defaults: Options starts from it and the help texts print it, so the
// two cannot drift apart.
const monitor::SessionSettings kSessionDefaults;

// Empty text and 0 mean not given or off: lines and duration at 0 set no limit, and period and
// spike at 0 are what "off" parses to. The parsers therefore refuse an empty name and a typed 0
// where that would be mistaken for absence.
struct Options {
    std::string port;
    std::string replay;
    bool pace = false;
    bool reconnect = false;
    bool list = false;
    std::string csv, plot, record;
    bool json = false;
    size_t chart = kSessionDefaults.chartReadings;
    size_t lines = 0;
    double duration = 0;
    double period = protocol::kPassSeconds;
    double spike = kSessionDefaults.diagnosis.spikeMetres;
    uint32_t baud = protocol::kUartBaud;
    // A given rate may equal the default, so the value alone cannot show whether --baud was used
    // with an input that has no rate.
    bool baudGiven = false;
};

// Written by the signal handler and polled by the loops of monitorRun. volatile sig_atomic_t is
// the type that C and C++ let a handler write, and that makes the loops read it afresh.
volatile sig_atomic_t gStop = 0;

// Only sets the flag: printing, closing files or drawing the plot is not allowed in a handler, so
// the main loop does all that after it has seen the flag.
void onSignal(int) { gStop = 1; }

std::string fileName(const std::string &text)
{
    // An empty path stands for an option that was not given, so accepting one would silently drop
    // the file the user asked for.
    if (text.empty()) throw apps::notA(text, "a file name");
    return text;
}

// Seconds above 0 (a unit s, ms, us or ns may follow), or 0 for "off" where it is allowed.
double seconds(const std::string &text, bool allowOff)
{
    double value;
    // The word off is known only where the caller allows it: --period takes it, --duration refuses
    // it. A typed 0 is refused in both, so a 0 returned from here always means off.
    if (allowOff && text == "off") return 0;
    // Written as !(value > 0) so that a NaN, for which every comparison is false, is refused too.
    // For example "500ms" gives 0.5.
    if (!apps::parseTime(text, value) || !(value > 0) || value > kMaxSeconds)
        throw apps::notA(text, "seconds above 0, at most " + shown(kMaxSeconds) + (allowOff ? ", or off" : ""));
    return value;
}

void addOptions(apps::Program &program, Options &o)
{
    program.group("Input");
    program.positionals("PORT",
                        "a serial device: a USB serial adapter (/dev/ttyUSB0), a pseudo-terminal such as "
                        "ranvale_emu --serial pty gives; tcp:HOST:PORT for a port served over TCP, such as "
                        "ranvale_emu --serial tcp:PORT serves; - for standard input, e.g. ranvale_sim --raw | "
                        "ranvale_monitor --period off -",
                        [&o](const std::vector<std::string> &ports) {
                            // Both names are shown, since a second port is often a stray word,
                            // such as an option's value left without its option.
                            if (ports.size() > 1)
                                throw apps::UsageError("one port only: " + ports[0] + " and " + ports[1]);
                            o.port = ports.front();
                        });
    program.option("--replay", "FILE",
                   "bytes captured before: a timed capture written by --record, or bare bytes (which carry no "
                   "times: no intervals, no pace, no silence to judge)",
                   [&o](const std::string &v) { o.replay = fileName(v); });
    program.option("-b,--baud", "N",
                   "open PORT at N baud (default " + std::to_string(protocol::kUartBaud) +
                       ", the board's), any standard rate: " + monitor::standardBaudsText() +
                       "; a pseudo-terminal takes the rate and ignores it",
                   [&o](const std::string &v) {
                       uint64_t n = 0;
                       // Two checks in turn: the range makes the cast to 32 bits lossless, and the
                       // table then refuses whole numbers that are no standard rate, such as 9601.
                       if (!apps::parseWhole(v, 1, UINT32_MAX, n) || !monitor::standardBaud(n))
                           throw apps::notA(v, "a standard rate (" + monitor::standardBaudsText() + ")");
                       o.baud = static_cast<uint32_t>(n);
                       o.baudGiven = true;
                   });
    program.flag("--pace", o.pace, "replay a timed capture at its recorded pace (default: as fast as possible)");
    program.flag("--reconnect", o.reconnect,
                 "when the device goes away (or the TCP connection ends), wait for it to come back (default: exit 1)");
    program.flag("--list", o.list,
                 "list the serial ports, with their USB description where there is one (with --json, a JSON line "
                 "each)");

    program.group("Output");
    program.option("--csv", "FILE",
                   "one row per line: host_time, seconds, distance, valid, verdict, raw_hex; flushed line by line",
                   [&o](const std::string &v) { o.csv = fileName(v); });
    program.flag("--json", o.json, "JSON lines (lines, findings, events, a summary) instead of the view");
    program.option("--plot", "FILE", "draw distance over time at the end, FILE ending in .png or .svg",
                   [&o](const std::string &v) {
                       if (v.empty()) throw apps::notA(v, "a file name");
                       // Checked at the parse although the plot is drawn last, so that a long run
                       // is not lost to a wrong ending.
                       if (!monitor::plotFormatKnown(v))
                           throw apps::BadValue("'" + v + "' does not end in .png or .svg");
                       o.plot = v;
                   });
    program.option("--record", "FILE", "write the bytes read with their times, for a later --replay",
                   [&o](const std::string &v) { o.record = fileName(v); });
    // Copied into the callback below, which runs after this function has returned; o can be held
    // by reference because main keeps it until the run is over.
    const std::string chartMax = std::to_string(kMaxChart);
    program.option("--chart", "N",
                   "readings in the status line's chart (default " + std::to_string(kSessionDefaults.chartReadings) +
                       ", at most " + chartMax + ")",
                   [&o, chartMax](const std::string &v) {
                       o.chart = static_cast<size_t>(apps::wholeValue(v, 1, kMaxChart, "a count from 1 to " + chartMax));
                   });

    program.group("End of the run (else the end of input, or Ctrl-C)");
    program.option("--lines", "N", std::string("after N complete lines (") + apps::kLinesHelp + ")",
                   [&o](const std::string &v) { o.lines = static_cast<size_t>(apps::parseLineCount(v)); });
    program.option("--duration", "T", "after T seconds (recorded seconds on replay)",
                   [&o](const std::string &v) { o.duration = seconds(v, false); });

    program.group("Findings");
    program.option("--period", "S|off",
                   "expected interval between lines (default " + shown(protocol::kPassSeconds, "%.3f") +
                       " s, the board's pass); off for input that does not come at the board's pace, such as a pipe "
                       "from a fast run",
                   [&o](const std::string &v) { o.period = seconds(v, true); });
    program.option("--spike", "M|off",
                   "a reading that jumps by more than M metres is a spike (default " +
                       shown(kSessionDefaults.diagnosis.spikeMetres) + ")",
                   [&o](const std::string &v) {
                       // 0 stores "off", which is why a typed 0 is refused as a distance.
                       // parseDecimal writes straight into o.spike, and a value out of range ends
                       // in the exception, so it does not reach the session.
                       if (v == "off") {
                           o.spike = 0;
                       } else if (!apps::parseDecimal(v, o.spike) || !(o.spike > 0) || o.spike > kMaxSpikeMetres) {
                           throw apps::notA(v, "metres above 0, at most " + shown(kMaxSpikeMetres) + ", or off");
                       }
                   });

    // Two of them on one file would interleave their writes, or overwrite what is replayed.
    program.files([&o] {
        return std::vector<apps::NamedFile>{apps::inputFile("--replay", o.replay), apps::outputFile("--csv", o.csv),
                                            apps::outputFile("--record", o.record), apps::outputFile("--plot", o.plot)};
    });
    program.afterParse([&o] {
        // Counts the inputs named, with "-" as a PORT: none and more than one are both errors.
        // --list together with /dev/ttyUSB0 gives 2 and is refused.
        const int inputs = (o.port.empty() ? 0 : 1) + (o.replay.empty() ? 0 : 1) + (o.list ? 1 : 0);
        if (inputs == 0) throw apps::UsageError("no input: name a PORT, - for standard input, --replay FILE or --list");
        if (inputs > 1) throw apps::UsageError("one input only: a PORT, -, --replay FILE or --list");
        if (o.pace && o.replay.empty()) throw apps::UsageError("--pace goes with --replay");
        // Standard input cannot be opened again by name, and a replay has no device to wait for.
        // The live loop relies on this: it calls port.open to reconnect, which would make no sense
        // for "-".
        if (o.reconnect && (o.port.empty() || o.port == "-"))
            throw apps::UsageError("--reconnect goes with a serial PORT");
        if (o.baudGiven && (o.port.empty() || o.port == "-" || monitor::isTcpPortName(o.port)))
            throw apps::UsageError("--baud goes with a serial device PORT (a port over TCP, standard input and a "
                                   "capture have no rate)");
    });
}

// Every output is checked before any is created, so that a run refused for one leaves no other
// file behind, half-written or truncated.
bool outputPathUsable(const std::string &option, const std::string &path, std::string &error)
{
    // The result is an errno value, with 0 for no problem, so strerror can put it into words.
    const int problem = apps::outputProblem(path);
    if (problem == 0) return true;
    error = option + " " + path + ": " + std::strerror(problem);
    return false;
}

// Seconds since the epoch, used only to anchor the run to a date. The system clock can be set back
// or forward during a run, so intervals are measured with Clock instead.
double wallNow()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Seconds since its own construction, on the steady clock, which does not jump when the system
// time is changed. All times given to the session in a live run come from it.
class Clock {
public:
    double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The ports a line each; with --json a JSON line each, and none when there are none.
int listPorts(apps::Program &program, bool json)
{
    std::string error;
    const std::vector<monitor::PortListing> ports = monitor::listPorts(error);
    // A failed search is told apart from an empty one: it ends with status 1, while finding no
    // ports is a normal result with status 0.
    if (!error.empty()) return program.fail(error, 1);
    if (ports.empty() && !json) std::printf("no serial ports found\n");
    for (const monitor::PortListing &p : ports) {
        if (json) std::printf("%s\n", monitor::jsonPort(p).c_str());
        else std::printf("%s%s%s\n", p.name.c_str(), p.description.empty() ? "" : "  ", p.description.c_str());
    }
    return program.outputWritten() ? 0 : 1;
}

// The run, once the command line is known.
int monitorRun(apps::Program &program, const Options &o)
{
    std::string error;
    if (o.list) return listPorts(program, o.json);
    // The pairs hold references to the strings in o, so nothing is copied. All three paths are
    // examined before the first file is opened further down.
    for (const auto &[option, path] :
         {std::pair<const char *, const std::string &>{"--csv", o.csv}, {"--record", o.record}, {"--plot", o.plot}}) {
        if (!path.empty() && !outputPathUsable(option, path, error)) return program.fail(error, 2);
    }

    // The input first, so that a port that cannot be had leaves no output files behind.
    monitor::ByteCaptureReader capture;
    monitor::SerialDevice port;
    const bool fromStdin = o.port == "-";
    if (!o.replay.empty()) {
        capture.open(o.replay);
        // A file is checked whole before anything is written; a pipe is read once, as it comes.
        if (capture.rereadable()) monitor::checkByteCapture(o.replay);
        // Known only once the capture is open, so this cannot be among the checks after the parse.
        if (o.pace && !capture.timed()) {
            return program.fail("--pace " + o.replay + ": bare bytes carry no times; --record writes a timed capture",
                                2);
        }
    } else if (!fromStdin) {
        port.open(o.port, o.baud);
    }

    // Started after the port is open, so the time spent connecting does not count towards
    // --duration or the first interval.
    const Clock clock;
    // A replay whose capture carries a start time uses that one, so the host times shown are those
    // of the recorded run. A negative value means there is none, and the present time is taken as
    // for a live run.
    const double startEpoch = !o.replay.empty() && capture.startEpoch() >= 0 ? capture.startEpoch() : wallNow();
    monitor::CsvWriter csv;
    monitor::ByteCaptureWriter record;
    // Status 2 is for a file that cannot be had, as with any bad argument; 1 is for one that was
    // opened and then failed on a write.
    if (!o.csv.empty() && !csv.open(o.csv, error)) return program.fail(error, csv.writeFailed() ? 1 : 2);
    // Stored in the new recording. When a replay is itself recorded, the value comes from the old
    // capture, so a later replay still knows whether the first run waited for its device.
    const bool waits = o.replay.empty() ? o.reconnect : capture.reconnect();
    if (!o.record.empty() && !record.open(o.record, startEpoch, waits, error)) {
        return program.fail(error, record.writeFailed() ? 1 : 2);
    }

    monitor::SessionSettings settings;
    settings.diagnosis.periodSeconds = o.period;
    settings.diagnosis.spikeMetres = o.spike;
    settings.startEpoch = startEpoch;
    // Live bytes are timed by the clock here; only a replay of bare bytes has no times to judge
    // intervals or silence by.
    settings.timed = o.replay.empty() || capture.timed();
    settings.json = o.json;
    // The status line is meant for a terminal, so it stays out of a pipe or a file, and out of
    // JSON.
    settings.liveStatus = !o.json && isatty(STDOUT_FILENO);
    settings.chartReadings = o.chart;
    settings.lineLimit = o.lines;
    settings.plot = !o.plot.empty();
    // The session gets plain pointers to the writers and null where no file was asked for. Both
    // writers are declared before it and so outlive it; they are closed by this function once the
    // session has finished.
    monitor::Session session(settings, stdout, o.csv.empty() ? nullptr : &csv, o.record.empty() ? nullptr : &record);

    // The braces zero the whole structure. With no SA_RESTART in its flags, a blocked call can
    // return early on a signal, and the loop comes round to gStop soon.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);  // the terminal closed: the report and the plot all the same

    bool ok = true;
    double end = 0;
    monitor::RunEnd runEnd = monitor::RunEnd::inputEnded;
    if (!o.replay.empty()) {
        // A capture from a pipe may turn bad part way: the exception ends the run with status 2.
        monitor::CaptureChunk chunk;
        using Kind = monitor::CaptureChunk::Kind;
        while (capture.next(chunk)) {
            if (gStop) break;
            // The recorded end is taken over only if it lies within --duration. With a limit of 10
            // s, an end at 8 s gives 8 s and the recorded reason; an end at 12 s falls through to
            // the duration test below and gives 10 s.
            if (chunk.kind == Kind::end && !(o.duration > 0 && chunk.seconds > o.duration)) {
                end = chunk.seconds;  // the recorded run's end, and why it came
                runEnd = chunk.end;
                break;
            }
            if (session.done()) break;
            // A chunk past the limit is not handed to the session at all, and the end is set to
            // the limit itself, not to the time of that chunk or the one before.
            if (o.duration > 0 && chunk.seconds > o.duration) {
                runEnd = monitor::RunEnd::duration;
                end = o.duration;
                break;
            }
            if (o.pace) {
                // Waits in steps of at most 0.1 s, so a signal is noticed promptly even in a long
                // gap. With the clock at 2.0 s and a chunk due at 2.25 s the waits are about 0.1,
                // 0.1 and 0.05 s.
                while (!gStop && clock.seconds() < chunk.seconds) {
                    const double wait = std::min(chunk.seconds - clock.seconds(), 0.1);
                    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
                }
                if (gStop) break;
            }
            end = chunk.seconds;
            // The recorded run's events, as it saw them.
            if (chunk.kind == Kind::bytes) ok = session.bytes(chunk.bytes, chunk.seconds);
            else if (chunk.kind == Kind::gone) ok = session.gone(chunk.seconds, chunk.bytes, capture.reconnect());
            else ok = session.back(chunk.seconds, chunk.bytes);
            if (!ok) break;
        }
    } else {
        bool waiting = false;  // the device went away and --reconnect waits for it
        // One round does one read or one attempt to reopen, each with a bounded wait, so a signal,
        // the line limit and the duration are looked at again at least after each of them.
        while (ok && !gStop && !session.done()) {
            const double now = clock.seconds();
            if (o.duration > 0 && now >= o.duration) {
                runEnd = monitor::RunEnd::duration;
                break;
            }
            // Worked out in double: a long --duration must not overflow into a poll every millisecond.
            const int waitMs =
                o.duration > 0 ? static_cast<int>(std::clamp((o.duration - now) * 1000 + 1, 1.0, 100.0)) : 100;
            if (waiting) {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(waitMs, 200)));
                try {
                    // An InputError means the device is still away, and the next round tries
                    // again. Any other exception is not caught here and ends the run.
                    port.open(o.port, o.baud);
                } catch (const protocol::InputError &) {
                    continue;  // not back yet
                }
                waiting = false;
                ok = session.back(clock.seconds(), o.port);
                continue;
            }
            std::string data, why;
            const monitor::ReadResult r =
                fromStdin ? monitor::readDescriptor(STDIN_FILENO, data, waitMs, why) : port.read(data, waitMs, why);
            // Taken after the read, so the bytes carry the time they arrived and not the time at
            // which the wait for them began.
            const double at = clock.seconds();
            if (r == monitor::ReadResult::data) {
                ok = session.bytes(data, at);
            } else if (r == monitor::ReadResult::timeout) {
                // No bytes came, but the session must still learn that time has passed, or it
                // could not notice a silent line until the next byte.
                ok = session.tick(at);
            } else if (r == monitor::ReadResult::end) {
                break;
            } else {
                // Closed before the session is told, so that a later port.open starts from a
                // closed device. Standard input passes here as well, without the port ever having
                // been opened.
                port.close();
                ok = session.gone(at, (fromStdin ? std::string("standard input") : o.port) + ": " + why, o.reconnect);
                if (!o.reconnect) {
                    runEnd = monitor::RunEnd::deviceGone;
                    break;
                }
                // Only reached with --reconnect. From here the loop reads nothing until port.open
                // succeeds, and then reports the return to the session.
                waiting = true;
            }
        }
        end = clock.seconds();
    }
    // A signal ends this run, whatever the capture says; the line limit, a replay that reads no
    // further than its lines.
    if (gStop) runEnd = monitor::RunEnd::stopped;
    else if (session.done() && runEnd == monitor::RunEnd::inputEnded) runEnd = monitor::RunEnd::lines;
    // Skipped after a failure, when the session's error is what has to be reported.
    if (ok) ok = session.finish(end, runEnd);
    port.close();

    // Starts from the session's verdict; the steps below can only set it to 1, so a failed output
    // is not hidden by a stream without findings.
    int status = session.exitStatus();
    if (!ok) {
        std::fprintf(stderr, "ranvale_monitor: %s\n", session.error().c_str());
        // The message just printed already covers a failed standard output, and this keeps the
        // program from reporting it a second time.
        if (std::ferror(stdout)) program.outputFailureReported();  // the session named it
        status = 1;
    }
    if (!csv.close(error) || !record.close(error)) {
        std::fprintf(stderr, "ranvale_monitor: %s\n", error.c_str());
        status = 1;
    }
    if (!o.plot.empty()) {
        char title[160];
        const size_t outages = session.outageCount();
        // snprintf cuts a title that is too long and still ends it with a zero byte. The temporary
        // strings behind the c_str() calls live until the end of this whole statement, which is
        // just long enough.
        std::snprintf(title, sizeof title, "Distance over time: %s, %zu malformed%s, from %s",
                      protocol::counted(session.statistics().readings(), "reading").c_str(),
                      session.statistics().malformed(),
                      outages > 0 ? (", device gone " + protocol::counted(outages, "time")).c_str() : "",
                      monitor::clockTime(startEpoch).c_str());
        // Drawn even when the session or a file failed before, so the readings gathered so far are
        // still shown. A plot that cannot be written sets the status to 1 but does not hold back
        // the summary.
        if (!monitor::writePlot(o.plot, session.plotPoints(), session.plotOutages(), title, error)) {
            std::fprintf(stderr, "ranvale_monitor: %s\n", error.c_str());
            status = 1;
        }
    }
    if (runEnd == monitor::RunEnd::deviceGone)
        std::fprintf(stderr, "ranvale_monitor: device gone: %s\n", session.goneWhy().c_str());
    // With --json the summary is one of the JSON lines, so it is not repeated here as text.
    if (!o.json) std::fprintf(stderr, "ranvale_monitor: %s\n", session.summary().c_str());
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    apps::Program program("ranvale_monitor", usageText(), footerText());
    // Outlives program.run, as the option callbacks and the run's own lambda hold references to
    // it.
    Options o;
    addOptions(program, o);
    return program.run(argc, argv, [&] { return monitorRun(program, o); });
}
