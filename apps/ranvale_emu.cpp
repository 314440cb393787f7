// Runs the cross-built firmware image instruction by instruction on the emulated board, with the
// Sonvira chip model on SPI0, and shows the distance lines it sends on its UART.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apps/program.h"
#include "apps/run_options.h"
#include "apps/run_outputs.h"
#include "apps/scenario_mode.h"
#include "apps/stop_signals.h"
#include "emu/board_commands.h"
#include "emu/control_port.h"
#include "emu/emulator.h"
#include "emu/gdb_server.h"
#include "emu/live_ends.h"
#include "emu/live_run.h"
#include "emu/run_insight.h"
#include "emu/serial_server.h"
#include "protocol/timing.h"

namespace {

// Filled by the callbacks addEmuOptions registers, checked for combinations after the parse, then
// read unchanged by emulate. Where a value has no spare "not given" state, a separate flag records
// that the option was used: port 0 is a valid port, so gdb and control say whether a server is
// wanted at all.
struct EmuOptions {
    bool fastAsked = false;  // the timing's deprecated name
    std::string elf;  // empty: the image beside this program
    bool stats = false;
    enum class Serial { none, pty, tcp } serial = Serial::none;
    uint16_t serialPort = 0;
    std::string serialLink;
    bool serialWait = false;
    bool gdb = false;
    uint16_t gdbPort = 0;
    bool gdbWait = false;
    unsigned gdbBreakpoints = emu::kPartBreakpoints;
    // Kept apart from the count because a given value may equal the default. Without it,
    // --gdb-breakpoints without --gdb could not be refused when N happens to be the part's own
    // number.
    bool gdbBreakpointsGiven = false;
    bool haltOnFailure = false;
    double history = emu::kDefaultHistorySeconds;
    bool historyGiven = false;
    bool control = false;
    uint16_t controlPort = 0;
    bool realtime = false;
    double pace = 0;            // 0: not given
    emu::InsightFiles insight;  // --coverage and --profile

    // Virtual seconds per wall second; 0 for a run as fast as the host goes.
    double effectivePace() const
    {
        // An explicit --pace wins over what the other options imply: --gdb with --pace 0.5 runs at
        // 0.5, --gdb alone at 1.0, and no such option at all gives 0.0. emulate takes its live
        // path for any result above 0, so every server option must yield a positive pace here.
        if (pace > 0) return pace;
        return realtime || gdb || control || serial != Serial::none ? 1.0 : 0.0;
    }
};

// The image its build put beside this program, so that a copied or moved build tree runs its own.
std::string imageBesideProgram()
{
    // With an error_code the lookup reports failure instead of throwing filesystem_error, so the
    // user gets a usage message that names the way out. The link gives the running binary's real
    // path, whatever the current folder or argv[0] say.
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw apps::UsageError("--elf: this program cannot find its own folder (/proc/self/exe: " + ec.message() +
                                   "): give the image with --elf PATH");
    // lexically_normal folds "." and ".." in the text alone, without asking the file system, so
    // the path reads well in messages even when no image is there.
    return (self.parent_path() / RANVALE_IMAGE_FROM_PROGRAM).lexically_normal().string();
}

// The longest past --history keeps: a day of board time.
constexpr double kMaxHistorySeconds = 86400;
// The most hardware breakpoints --gdb-breakpoints lets a debugger set, beyond the part's own.
constexpr unsigned kMaxGdbBreakpoints = 64;

// setup.lines before the parse: --lines not given.
constexpr int kLinesNotGiven = -1;

// Returns false and leaves port as it was when the text is no whole number from 0 to 65535. The
// bound is checked on 64 bits before the cast, so 65536 is refused and cannot wrap round to 0,
// which would mean a free port.
bool parsePort(const std::string &text, uint16_t &port)
{
    uint64_t v;
    if (!apps::parseWhole(text, 0, 65535, v)) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// ranvale_emu's own options, listed after the shared ones: an option of the emulator is added here.
void addEmuOptions(apps::Program &program, EmuOptions &own, sim::RunSetup &setup)
{
    // The callbacks here keep references to own and setup and run only when the command line is
    // parsed, so both objects must outlive program.run, not just this call.
    program.option("--timing", "MODE",
                   "exact (default): every instruction costs its Cortex-M0+ cycles and the delay loop is "
                   "charged by its closed form, 4 * floor((n - 2) / 4) + 6 cycles, when it is the known 4-cycle "
                   "loop (checked by one short run of it); exact-loop: the delay loop too is run instruction by "
                   "instruction (about 31 million instructions per pass); both give the same cycles and bytes; "
                   "fast: a deprecated name of exact, for this release only",
                   [&own, &setup](const std::string &v) {
                       // Assigned rather than only set to true, so a later exact in another call
                       // of this callback clears the mark and emulate prints no deprecation
                       // notice. The name itself selects the same timing as exact.
                       own.fastAsked = v == "fast";
                       if (v == "fast" || v == "exact") setup.core.timing = sim::Timing::exact;
                       else if (v == "exact-loop") setup.core.timing = sim::Timing::exactLoop;
                       else throw apps::notA(v, "fast, exact or exact-loop");
                   });
    program.option("--elf", "PATH",
                   "the image to run: the ELF, Intel HEX (.hex) or raw flash bytes (.bin) (default: the ELF the "
                   "build made beside this program, " RANVALE_IMAGE_FROM_PROGRAM " from its folder); without symbols the delay routine is found by its code, or every wait "
                   "runs",
                   [&own](const std::string &v) {
                       // An empty path must be refused here, because an empty elf stands for the
                       // image beside the program: --elf "" would otherwise run that image without
                       // a word.
                       if (v.empty()) throw apps::notA(v, "an image file");
                       own.elf = v;
                   });
    program.flag("--stats", own.stats, "also print the report's figures as key=value lines");
    program.option("--serial", "pty|tcp:PORT",
                   "UART0's bytes as they leave the wire, on a pseudo-terminal (its path goes to standard "
                   "error; open it at " +
                       protocol::uartSettingsText() +
                       ") or on TCP port PORT of 127.0.0.1 (0: a free one, shown on "
                       "standard error)",
                   [&own](const std::string &v) {
                       // rfind with position 0 tests for the prefix only. The port is then the
                       // text after the four characters of "tcp:", so tcp:5000 gives 5000, while
                       // tcp:70000 fails in parsePort and falls through to the error. The mode is
                       // set only once the port has parsed.
                       if (v == "pty") own.serial = EmuOptions::Serial::pty;
                       else if (v.rfind("tcp:", 0) == 0 && parsePort(v.substr(4), own.serialPort))
                           own.serial = EmuOptions::Serial::tcp;
                       else throw apps::notA(v, "pty or tcp:PORT (PORT 0 to 65535)");
                   });
    program.option("--serial-link", "PATH", "with --serial pty: a symlink PATH to the pseudo-terminal (must not exist)",
                   [&own](const std::string &v) {
                       if (v.empty()) throw apps::notA(v, "a path");
                       own.serialLink = v;
                   });
    program.flag("--serial-wait", own.serialWait,
                 "with --serial: the board stays at reset until a program opens the pseudo-terminal or a TCP client "
                 "connects, so that it gets the first line whole");
    program.option("--gdb", "PORT",
                   "a GDB remote server on 127.0.0.1:PORT (0: a free one, shown on standard error); without "
                   "--lines the board then runs until stopped, as on a probe",
                   [&own](const std::string &v) {
                       // The port is parsed before gdb is set, so a true gdb goes with a valid
                       // gdbPort.
                       if (!parsePort(v, own.gdbPort)) throw apps::notA(v, "a port from 0 to 65535");
                       own.gdb = true;
                   });
    program.flag("--gdb-wait", own.gdbWait, "with --gdb: the core stays at reset until a debugger lets it go");
    program.option("--gdb-breakpoints", "N",
                   "with --gdb: hardware breakpoints the debugger may set, 1 to " + std::to_string(kMaxGdbBreakpoints) +
                       " (default " + std::to_string(emu::kPartBreakpoints) + ", the part's)",
                   [&own](const std::string &v) {
                       const std::string bounds = "a breakpoint count from 1 to " + std::to_string(kMaxGdbBreakpoints);
                       // The cast loses nothing: wholeValue is given the bounds 1 and
                       // kMaxGdbBreakpoints, which fit an unsigned.
                       own.gdbBreakpoints = static_cast<unsigned>(apps::wholeValue(v, 1, kMaxGdbBreakpoints, bounds));
                       own.gdbBreakpointsGiven = true;
                   });
    program.flag("--halt-on-failure", own.haltOnFailure,
                 "with --scenario and --gdb: the core halts where the first expectation fails, when its "
                 "evidence (a line, a byte, a finding) reaches the board, said in one line on standard error, "
                 "and waits for the debugger; continue lets the board run on, the verdicts and the exit status "
                 "as without it");
    program.option("--history", "SECONDS",
                   "with --gdb: virtual seconds of the board's past kept for the debugger to go back into "
                   "(reverse-stepi, reverse-continue...), 0 to " + apps::shown(kMaxHistorySeconds) + " (default " +
                       apps::shown(emu::kDefaultHistorySeconds) + ", about 1.4 MB, and some 200 MB for a day; 0: none)",
                   [&own](const std::string &v) {
                       // 0 is a legal value here and means no past is kept, so it cannot double as
                       // "not given"; historyGiven does that for the check after the parse.
                       own.history = apps::decimalValue(v, 0, kMaxHistorySeconds,
                                                        "seconds from 0 to " + apps::shown(kMaxHistorySeconds));
                       own.historyGiven = true;
                   });
    program.option("--control", "tcp:PORT",
                   "the board's commands on TCP port PORT of 127.0.0.1 (0: a free one, shown on standard error), a "
                   "command a line and an answer line each, in the words of the debugger's monitor: scene D [W A], "
                   "unplug, plug, glitch, reset, cycles, help",
                   [&own](const std::string &v) {
                       // The order of the two tests matters: substr(4) throws on text shorter than
                       // four characters, and it is reached only once the prefix is known to be
                       // there.
                       if (v.rfind("tcp:", 0) != 0 || !parsePort(v.substr(4), own.controlPort))
                           throw apps::notA(v, "tcp:PORT (PORT 0 to 65535)");
                       own.control = true;
                   });
    program.flag("--realtime", own.realtime,
                 "virtual time at the wall clock's pace (implied by --serial, --gdb and --control)");
    program.option("--pace", "X", "virtual time X times faster than the wall clock, 0.001 to 1000000",
                   [&own](const std::string &v) {
                       // The lower bound above 0 keeps a parsed pace apart from the 0 that
                       // effectivePace reads as not given.
                       own.pace = apps::decimalValue(v, 1e-3, 1e6, "a pace factor from 0.001 to 1000000");
                   });
    program.option("--coverage", "FILE",
                   "an lcov tracefile of the run: how often each line, function and branch of the image's own "
                   "sources ran (genhtml --branch-coverage renders it, lcov -a merges runs); needs the ELF with "
                   "its line table",
                   [&own](const std::string &v) {
                       // An empty name means that no such file was asked for, so it is not
                       // accepted as one. The same holds for --profile.
                       if (v.empty()) throw apps::notA(v, "a file");
                       own.insight.coverage = v;
                   });
    program.option("--profile", "FILE",
                   "a callgrind profile of the run: cycles and instructions per function, source line and "
                   "instruction, and the calls between functions with the cost inside them (callgrind_annotate "
                   "and kcachegrind read it); needs the ELF with its line table",
                   [&own](const std::string &v) {
                       if (v.empty()) throw apps::notA(v, "a file");
                       own.insight.profile = v;
                   });
    // The list is built when the callback runs, from the values own holds then. With no --elf,
    // imageBesideProgram may throw its UsageError from here, before emulate starts.
    program.files([&own] {
        // Without --elf the image beside the program is read, and is as much an input.
        return std::vector<apps::NamedFile>{
            own.elf.empty() ? apps::inputFile("the image", imageBesideProgram()) : apps::inputFile("--elf", own.elf),
            apps::outputFile("--coverage", own.insight.coverage),
            apps::outputFile("--profile", own.insight.profile), apps::outputFile("--serial-link", own.serialLink)};
    });
    // Options may come in any order, so rules that join two of them cannot be checked in their own
    // callbacks and wait until all values are in. emulate leans on these checks: it uses the
    // serial and GDB servers without a null test where an option requires them.
    program.afterParse([&program, &own, &setup] {
        // On a debugger's probe a board runs until it is stopped, whoever attaches and detaches.
        if (setup.lines == kLinesNotGiven) setup.lines = own.gdb ? 0 : sim::RunSetup{}.lines;
        if (!own.serialLink.empty() && own.serial != EmuOptions::Serial::pty)
            throw apps::UsageError("--serial-link: needs --serial pty");
        if (own.serialWait && own.serial == EmuOptions::Serial::none)
            throw apps::UsageError("--serial-wait: needs --serial pty or --serial tcp:PORT");
        if (own.gdbWait && !own.gdb) throw apps::UsageError("--gdb-wait: needs --gdb PORT");
        if (own.gdbBreakpointsGiven && !own.gdb) throw apps::UsageError("--gdb-breakpoints: needs --gdb PORT");
        if (own.haltOnFailure && !own.gdb) throw apps::UsageError("--halt-on-failure: needs --gdb PORT");
        // A failed expectation can only come from a scenario, so without one the halt would never
        // be asked for.
        if (own.haltOnFailure && program.cli().count("--scenario") == 0)
            throw apps::UsageError("--halt-on-failure: needs --scenario FILE");
        if (own.historyGiven && !own.gdb) throw apps::UsageError("--history: needs --gdb PORT");
    });
}

// monitor scene D [W A]: the words under the rules of --distance, --width and --amplitude.
std::string sceneObject(const std::vector<std::string> &words, sim::SceneObject &object)
{
    // figures and fields run in parallel: word i is parsed by the rule figures[i] and stored in
    // *fields[i]. A new figure needs an entry in both arrays at the same place, and the loop's
    // bound comes from figures alone.
    const apps::ObjectFigure figures[] = {apps::ObjectFigure::distance, apps::ObjectFigure::width,
                                          apps::ObjectFigure::amplitude};
    double *fields[] = {&object.distanceMetres, &object.widthMicroseconds, &object.amplitude};
    try {
        // Fields without a word keep the caller's value: "scene 2" changes the distance and leaves
        // width and amplitude as they were. Words before a bad one are already stored when its
        // message is returned, so object is to be used only after an empty return.
        for (size_t i = 0; i < words.size() && i < std::size(figures); ++i)
            *fields[i] = apps::objectFigure(words[i], figures[i]);
    } catch (const apps::BadValue &e) {
        return e.what();
    }
    return "";
}

void printStats(const sim::RunReport &r)
{
    // Dereferenced without a test: the report must come from a run that has core figures, as
    // emulate's does.
    const sim::CoreFigures &c = *r.core;
    // One key=value per line on standard error, so standard output carries nothing but the
    // distance lines or raw bytes. The 64-bit counts are cast because uint64_t need not be
    // unsigned long long, the type %llu expects.
    std::fprintf(
        stderr,
        "stat timing=%s\nstat delay_closed_form=%d\nstat lines=%zu\nstat cycles=%llu\nstat cycles_per_pass=%.0f\n"
        "stat compute_cycles_per_pass=%.0f\nstat instructions_executed=%llu\nstat instructions_charged=%llu\n"
        "stat instructions_executed_per_pass=%.0f\nstat instructions_charged_per_pass=%.0f\n"
        "stat host_seconds=%.4f\nstat stack_depth=%u\nstat stack_reserve=%u\nstat sram_written=%u\n"
        "stat stray_writes=%llu\nstat faults=%zu\n",
        sim::timingName(c.timing), c.delayByClosedForm ? 1 : 0, r.lineCount, static_cast<unsigned long long>(r.cycles),
        c.cyclesPerPass(), c.computeCyclesPerPass(), static_cast<unsigned long long>(c.instructions.executed),
        static_cast<unsigned long long>(c.instructions.charged), c.executedPerPass(), c.chargedPerPass(), c.hostSeconds,
        c.stackDepth(), c.stackReserve(), c.sramBytesWritten, static_cast<unsigned long long>(c.strayWrites.count),
        r.faults.size());
    // The injected counts are printed only when faults were planned, so their absence tells a
    // reader that none were, while a printed 0 means that planned faults of that kind did not
    // occur.
    if (!r.faultsPlanned) return;
    const sim::WireFaultCounts &i = r.injected;
    std::fprintf(stderr,
                 "stat injected_miso_flips=%llu\nstat injected_miso_drops=%llu\nstat injected_mosi_flips=%llu\n"
                 "stat injected_chip_resets=%llu\nstat injected_chip_absences=%llu\nstat chip_power_losses=%llu\n"
                 "stat chip_bytes_unpowered=%llu\nstat chip_protocol_errors=%llu\n",
                 static_cast<unsigned long long>(i.misoFlips), static_cast<unsigned long long>(i.misoDrops),
                 static_cast<unsigned long long>(i.mosiFlips), static_cast<unsigned long long>(i.chipResets),
                 static_cast<unsigned long long>(i.chipAbsences), static_cast<unsigned long long>(r.chip.powerLosses),
                 static_cast<unsigned long long>(r.chip.bytesUnpowered),
                 static_cast<unsigned long long>(r.chip.protocolErrors()));
}

// The run, once the command line is known.
int emulate(apps::Program &program, sim::RunSetup &setup, const EmuOptions &own,
            const apps::ScenarioOptions &scenarioOptions)
{
    std::string elf = own.elf;
    if (elf.empty()) {
        elf = imageBesideProgram();
        std::error_code ec;
        // Only the default path is tested here, so that the message can say where the build puts
        // the image; a path from --elf is left to Image::fromFile. The error_code form does not
        // throw, and a path that cannot be examined counts as absent.
        if (!std::filesystem::exists(elf, ec))
            return program.fail("--elf: no image at " + elf + ", where this program's build puts it (" +
                                    RANVALE_IMAGE_FROM_PROGRAM + " from the program's folder): build it, or give one "
                                    "with --elf PATH",
                                2);
    }
    apps::stopOnSignals();  // before the pty's link exists: its removal at the end then always runs
    apps::ScenarioMode scenario(program, scenarioOptions);
    // A value from open ends the run with that status, before any server is opened or any image
    // read. Otherwise the scenario has had its chance to change setup, which the rest of this
    // function builds on.
    if (scenario.active())
        if (const std::optional<int> status = scenario.open(setup)) return *status;
    if (own.fastAsked)
        std::fprintf(stderr,
                     "ranvale_emu: --timing fast is deprecated: it is exact timing now, and the next release "
                     "refuses the name\n");
    std::string error;
    // Declared outside the try block, and so destroyed after the emulator in it, because the byte
    // callback in setup holds a reference to this pointer for as long as the board runs.
    std::unique_ptr<emu::SerialServer> serial;
    if (own.serial != EmuOptions::Serial::none) {
        serial = own.serial == EmuOptions::Serial::pty ? emu::SerialServer::openPty(own.serialLink)
                                                       : emu::SerialServer::listenTcp(own.serialPort);
        const char *held = own.serialWait ? ", the board held at reset until a client comes" : "";
        if (own.serial == EmuOptions::Serial::pty)
            std::fprintf(stderr, "ranvale_emu: UART0 on %s%s%s (%s)%s\n", serial->name().c_str(),
                         serial->linkPath().empty() ? "" : ", linked from ", serial->linkPath().c_str(),
                         protocol::uartSettingsText().c_str(), held);
        else std::fprintf(stderr, "ranvale_emu: UART0 on tcp %s%s\n", serial->name().c_str(), held);
    }

    std::unique_ptr<apps::RunTraceOutputs> outputs;  // --vcd and --frames, once the board exists
    setup.keepLogs = false;
    setup.interrupt = apps::stopRequest();
    // With raw output this callback is replaced just below, which is why that one has to pass the
    // bytes to the serial server itself.
    if (serial) setup.onUartByte = [&serial](const sim::TimedByte &b) { serial->push(b); };
    if (setup.outputs.raw) {
        setup.onUartByte = [&serial](const sim::TimedByte &b) {
            if (serial) serial->push(b);
            std::fputc(b.value, stdout);
            apps::stopIfOutputFailed();
        };
        // In raw mode the bytes are the whole output, so a decoded line is not printed. It still
        // marks the point at which the trace outputs collect what the pass left.
        setup.onLine = [&outputs](const protocol::DistanceLine &) { outputs->collect(); };
    } else {
        // outputs is still null when this callback is made; it is captured by reference and filled
        // once the board exists. It has to be set before the emulator runs, since the first line
        // dereferences it.
        setup.onLine = [&outputs](const protocol::DistanceLine &line) {
            outputs->collect();  // the frames of the pass come before its line
            std::printf("%s\n", protocol::displayLine(line).c_str());
            // Flushed line by line, so a reader on a pipe sees each reading at once and a failed
            // write shows up at this line, where the check after it can stop the run.
            std::fflush(stdout);
            apps::stopIfOutputFailed();
        };
    }

    try {
        const emu::Image image = emu::Image::fromFile(elf);
        // Declared before the emulator, which gets a raw pointer to the observer inside it, so the
        // insight is destroyed after the emulator that reports to it.
        std::unique_ptr<emu::RunInsight> insight;
        emu::RunObserver *observer = nullptr;
        if (own.insight.any()) {
            // One object serves both files, so an error from building it can name just one option:
            // with both given, --coverage is named.
            const char *option = own.insight.coverage.empty() ? "--profile" : "--coverage";
            // Caught here and not by the handler at the end, which would put the blame on --elf.
            try {
                insight = std::make_unique<emu::RunInsight>(image, own.insight);
            } catch (const emu::ImageError &e) {
                return program.fail(std::string(option) + ": " + e.what(), 2);
            }
            if (!insight->open(error)) return program.fail(error, 2);
            observer = insight->observer();
        }
        // --halt-on-failure: the first expectation that fails while the board runs, and when.
        emu::Emulator *running = nullptr;  // while the live run goes on
        bool haltAsked = false;
        // Empty while no halt is due. It is filled by the failure callback during the run, read by
        // runLive through live.haltDue, and emptied again once the halt has been announced.
        std::optional<uint64_t> haltDue;
        std::string haltWhy;
        if (own.haltOnFailure)
            scenario.onFailure([&](const scenario::Result &r) {
                // Only the first failure during the live run asks for a halt. haltAsked stays true
                // after haltDue is cleared, so a second failure after the debugger's continue does
                // not stop the core again. With running null, before or after the live run, there
                // is no core to pause.
                if (!running || haltAsked) return;
                haltAsked = true;
                haltDue = running->pauseAt(r.seconds);  // the core's stretch ends there, not past it
                haltWhy = apps::ScenarioMode::verdictText(r);
            });
        // configure has to come before the emulator is built, since the constructor takes setup;
        // watch needs the finished board and so comes after it.
        if (scenario.active()) scenario.configure(setup);
        emu::Emulator emulator(image, setup, observer);
        if (scenario.active())
            scenario.watch(emulator.board(), [&emulator](uint32_t pc) { return emulator.image().describe(pc); });
        outputs = std::make_unique<apps::RunTraceOutputs>(setup, emulator.board(), emulator.chip());
        if (!outputs->open(error)) {
            return program.fail(error, 2);
        }
        const double pace = own.effectivePace();
        sim::RunReport report;
        bool killed = false;
        std::string historyStats;  // what the debugger's history held at the end
        // A pace of 0 means that no server and no wall clock is involved, and the image simply
        // runs to its end in the other branch. All that serves a client lives in this one.
        if (pace > 0) {
            std::unique_ptr<emu::LiveEnds> ends;  // made before the ends on it, gone after them
            if (own.gdb || own.control) ends = std::make_unique<emu::LiveEnds>();
            std::unique_ptr<emu::GdbServer> gdb;
            if (own.gdb) {
                emu::GdbOptions gdbOptions;
                gdbOptions.port = own.gdbPort;
                gdbOptions.waitForDebugger = own.gdbWait;
                gdbOptions.hardwareBreakpoints = own.gdbBreakpoints;
                gdbOptions.historySeconds = own.history;
                gdbOptions.sceneObject = sceneObject;
                gdbOptions.notice = [](const std::string &line) {
                    std::fprintf(stderr, "ranvale_emu: %s\n", line.c_str());
                };
                // The port is read back from the server for the message, because with --gdb 0 the
                // number is known only after listening.
                gdb = emu::GdbServer::listen(*ends, emulator, gdbOptions);
                std::fprintf(stderr, "ranvale_emu: GDB server on 127.0.0.1:%u%s\n", unsigned(gdb->port()),
                             own.gdbWait ? ", the core held at reset until a debugger connects" : "");
            }
            std::unique_ptr<emu::ControlPort> control;
            if (own.control) {
                // With a debugger its server holds the core, and the commands go through it.
                emu::GdbServer *held = gdb.get();
                // held is a copy of the raw pointer; the server it points to is declared before
                // the control port and therefore outlives it. With no debugger server it is null,
                // and the command goes straight to the board.
                control = emu::ControlPort::listen(*ends, own.controlPort, [&emulator, held](const std::string &line) {
                    if (held) return held->monitor(line);
                    return emu::runBoardCommand(line, {emulator, sceneObject, emu::freeRunningCore(emulator), {}});
                });
                std::fprintf(stderr, "ranvale_emu: control port on 127.0.0.1:%u, a command a line (help lists them)\n",
                             unsigned(control->port()));
            }
            if (own.serialWait) {
                // Before the pacer starts: the board's time begins when the client is there.
                while (!serial->hasClient() && !apps::stopRequest()->load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            emu::LiveSetup live;
            live.pace = pace;
            live.gdb = gdb.get();
            live.ends = ends.get();
            if (serial) live.serve = [&serial](double now) { serial->serve(now); };
            if (own.haltOnFailure) {
                // gdb is not null here: the check after the parse refuses --halt-on-failure
                // without --gdb, and --gdb also makes the pace positive, so this branch is the one
                // taken.
                const unsigned port = gdb->port();
                live.haltDue = [&haltDue] { return haltDue; };
                live.held = [&haltDue, &haltWhy, port](double at) {
                    std::fprintf(stderr,
                                 "ranvale_emu: %s; the core halted at %.6f s for the debugger on 127.0.0.1:%u "
                                 "(gdb: target remote :%u; continue lets the board run on)\n",
                                 haltWhy.c_str(), at, port, port);
                    // Cleared once the halt has been announced, or live.haltDue would go on
                    // reporting the same halt after the debugger continues.
                    haltDue.reset();
                };
            }
            // Set just around runLive, since the failure callback uses it as the sign that a pause
            // can still take effect. A failure found later, when the scenario is finished, must
            // not touch the emulator.
            running = &emulator;
            emu::LiveResult result = emu::runLive(emulator, live);
            running = nullptr;
            report = std::move(result.report);
            killed = result.killed;
            // The figures are turned into text here because the server that owns the history is
            // destroyed at the end of this block, before the statistics are printed.
            if (gdb && gdb->history() && gdb->history()->enabled()) {
                const emu::History &h = *gdb->history();
                historyStats = "stat history_checkpoints=" + std::to_string(h.checkpoints()) +
                               "\nstat history_bytes=" + std::to_string(h.bytes()) + "\n";
            }
        } else {
            report = emulator.run();
        }
        // An output that failed stopped the run there: each said first, then the report all the same.
        std::string failed;  // the first
        if (!outputs->finish(failed)) program.fail(failed, 1);
        std::string insightReport;
        if (insight) {
            // Counts of one image's code say nothing of another the debugger loaded.
            if (&emulator.image() != &image)
                return program.fail("--coverage/--profile: the debugger loaded another image: nothing written", 1);
            if (!insight->finish(insightReport, error)) {
                program.fail(error, 1);
                if (failed.empty()) failed = error;
            }
        }
        // Asked last and only when nothing failed before, so failed keeps the first cause.
        if (!program.outputWritten() && failed.empty()) failed = "writing standard output failed";
        sim::reportFailedOutput(report, failed, apps::stopSignal() != 0);
        std::fprintf(stderr, "ranvale_emu: %s%s", sim::formatReport(report).c_str(), insightReport.c_str());
        if (killed) std::fprintf(stderr, "ranvale_emu: the debugger ended the run\n");
        if (own.stats) {
            printStats(report);
            std::fputs(historyStats.c_str(), stderr);
        }
        // The order decides the status. A scenario judges the whole run itself; after it a failed
        // output outranks an interrupt, and an interrupt outranks the debugger's kill. SIGINT is 2
        // and gives 130, SIGTERM is 15 and gives 143.
        if (scenario.active()) return scenario.finish(report, failed);
        if (!failed.empty()) return 1;
        if (report.interrupted()) return 128 + apps::stopSignal();
        // A run the debugger ended is judged by its faults and its memory use alone, not by
        // sound(), which decides for a run that came to its own end.
        if (killed) return report.faults.empty() && report.core->withinMemory() ? 0 : 1;
        return report.sound() ? 0 : 1;
    } catch (const emu::ImageError &e) {
        // Reached for image errors from anywhere in the block except the insight's construction,
        // which has its own handler: reading the file, for one, and building the emulator.
        return program.fail(std::string("--elf: ") + e.what(), 2);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    apps::Program program(
        "ranvale_emu",
        "Usage: ranvale_emu [options]\n"
        "Runs the firmware image itself on an emulated MSPM0C110x (Cortex-M0+ core, the simulated\n"
        "board's peripherals, the Sonvira chip model on SPI0) and stops after N distance lines.\n"
        "Times are virtual: the CPU cycles the image spends at " +
            std::to_string(protocol::kCpuHz / 1000000) + " MHz.\n",
        std::string(apps::kDisplayHelp) +
            "\nAt the end the run report goes to standard error: lines, cycles per pass (and those outside\n"
            "the delay loop), instructions executed (run by the engine) and charged (with the delay loop's\n"
            "passes its closed form stands for), the deepest stack pointer against the linker's reserve,\n"
            "SRAM written, bus counters, register use the part forbids and faults (HardFault entry, a spin\n"
            "in a handler, no distance line for " +
            apps::shown(sim::kWatchdogSeconds) +
            " s of virtual time, an access outside memory and\n"
            "modelled registers, a WFI or WFE nothing can wake the core from). Ctrl-C, SIGTERM or SIGHUP\n"
            "end the run as its last line would, the trace closed and the report printed.\n"
            "Exit status: 0 when all lines came with no fault, within the stack reserve, with no stray\n"
            "SRAM write and no register use the part forbids; 1 otherwise (a failed write too); 2 for a\n"
            "bad option or an image that cannot run on the part; 128 + the signal after an interrupt (130\n"
            "for Ctrl-C).\n");
    sim::RunSetup setup;
    setup.lines = kLinesNotGiven;  // the default follows --gdb
    apps::addRunOptions(program, setup);
    // Declared here so that it lives through program.run, whose callbacks write into it.
    EmuOptions own;
    addEmuOptions(program, own, setup);
    apps::ScenarioOptions scenarioOptions;
    apps::addScenarioOptions(program, scenarioOptions);
    // The arguments are joined by single spaces with the program's name first and no quoting:
    // ranvale_emu and --stats become "ranvale_emu --stats". This is done before the parse, from
    // the words as they were typed.
    for (int i = 0; i < argc; ++i) own.insight.command += (i ? " " : "") + std::string(argv[i]);
    return program.run(argc, argv, [&] { return emulate(program, setup, own, scenarioOptions); });
}
