// Runs the cross-built firmware image instruction by instruction on the emulated board, with the
// Sonvira chip model on SPI0, and shows the distance lines it sends on its UART.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "apps/run_options.h"
#include "apps/run_outputs.h"
#include "apps/serial_server.h"
#include "emu/emulator.h"
#include "emu/gdb_server.h"
#include "emu/live_run.h"
#include "protocol/timing.h"

namespace {

const char kUsage[] =
    "Usage: ranvale_emu [options]\n"
    "Runs the firmware image itself on an emulated MSPM0C110x (Cortex-M0+ core, the simulated\n"
    "board's peripherals, the Sonvira chip model on SPI0) and stops after N distance lines.\n"
    "Times are virtual: the CPU cycles the image spends at 24 MHz.\n"
    "\n"
    "Options:\n";

const char kOwnOptions[] =
    "  --timing MODE        exact (default): every instruction costs its Cortex-M0+ cycles and the\n"
    "                       delay loop is charged by its closed form, 4 * floor((n - 2) / 4) + 6\n"
    "                       cycles, when it is the known 4-cycle loop (checked by one short run of\n"
    "                       it); exact-loop: the delay loop too is run instruction by instruction\n"
    "                       (about 31 million instructions per pass); both give the same cycles\n"
    "                       and bytes\n"
    "  --elf PATH           the image to run: the ELF, Intel HEX (.hex) or raw flash bytes (.bin)\n"
    "                       (default: the ELF the host build made); without symbols the delay\n"
    "                       routine is found by its code, or every wait runs\n"
    "  --stats              also print the report's figures as key=value lines\n"
    "  --serial pty|tcp:PORT  UART0's bytes as they leave the wire, on a pseudo-terminal (its\n"
    "                       path goes to standard error; open it at 9600 8N1) or on TCP port\n"
    "                       PORT of 127.0.0.1 (0: a free one, shown on standard error)\n"
    "  --serial-link PATH   with --serial pty: a symlink PATH to the pseudo-terminal (must not exist)\n"
    "  --gdb PORT           a GDB remote server on 127.0.0.1:PORT (0: a free one, shown on standard error)\n"
    "  --gdb-wait           with --gdb: the core stays at reset until a debugger lets it go\n"
    "  --realtime           virtual time at the wall clock's pace (implied by --serial and --gdb)\n"
    "  --pace X             virtual time X times faster than the wall clock (X > 0)\n";

struct EmuOptions {
    emu::Timing timing = emu::Timing::exact;
    std::string elf = emu::defaultElfPath();
    bool stats = false;
    enum class Serial { none, pty, tcp } serial = Serial::none;
    uint16_t serialPort = 0;
    std::string serialLink;
    bool gdb = false;
    uint16_t gdbPort = 0;
    bool gdbWait = false;
    bool realtime = false;
    double pace = 0;  // 0: not given

    // Virtual seconds per wall second; 0 for a run as fast as the host goes.
    double effectivePace() const
    {
        if (pace > 0) return pace;
        return realtime || gdb || serial != Serial::none ? 1.0 : 0.0;
    }
};

bool parsePort(const std::string &text, uint16_t &port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// Parses one of ranvale_emu's own options; the contract of apps::ExtraOptionHandler.
int parseOwnOption(EmuOptions &own, const std::vector<std::string> &a, size_t i, std::string &err)
{
    std::string name = a[i], value;
    const size_t eq = name.find('=');
    const bool inlineValue = eq != std::string::npos;
    if (inlineValue) {
        value = name.substr(eq + 1);
        name.resize(eq);
    }
    bool *flag = name == "--stats"      ? &own.stats
                 : name == "--gdb-wait" ? &own.gdbWait
                 : name == "--realtime" ? &own.realtime
                                        : nullptr;
    if (flag) {
        if (inlineValue) {
            err = apps::flagValueError(name);
            return -1;
        }
        *flag = true;
        return 1;
    }
    static const char *const kValued[] = {"--timing", "--elf", "--serial", "--serial-link", "--gdb", "--pace"};
    bool known = false;
    for (const char *k : kValued) known |= name == k;
    if (!known) return 0;
    if (!inlineValue) {
        if (i + 1 >= a.size()) {
            err = name + ": missing value";
            return -1;
        }
        value = a[i + 1];
    }
    auto bad = [&](const std::string &why) {
        err = name + ": '" + value + "' " + why;
        return -1;
    };
    if (name == "--timing") {
        if (value == "fast" || value == "exact") own.timing = emu::Timing::exact;
        else if (value == "exact-loop") own.timing = emu::Timing::exactLoop;
        else return bad("is not fast, exact or exact-loop");
    } else if (name == "--elf") {
        if (value.empty()) {
            err = "--elf: missing value";
            return -1;
        }
        own.elf = value;
    } else if (name == "--serial") {
        if (value == "pty") own.serial = EmuOptions::Serial::pty;
        else if (value.rfind("tcp:", 0) == 0 && parsePort(value.substr(4), own.serialPort))
            own.serial = EmuOptions::Serial::tcp;
        else return bad("is not pty or tcp:PORT (PORT 0 to 65535)");
    } else if (name == "--serial-link") {
        if (value.empty()) return bad("is not a path");
        own.serialLink = value;
    } else if (name == "--gdb") {
        if (!parsePort(value, own.gdbPort)) return bad("is not a port from 0 to 65535");
        own.gdb = true;
    } else {
        char *end = nullptr;
        const double pace = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !(pace > 0) || pace == std::numeric_limits<double>::infinity())
            return bad("is not a pace factor above 0");
        own.pace = pace;
    }
    return inlineValue ? 1 : 2;
}

// A plain decimal, as the command line takes its numbers.
bool parseDecimal(const std::string &text, double &value)
{
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos) return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(value);
}

// monitor scene D [W A]: the words under the rules of --distance, --width and --amplitude.
std::string sceneObject(const std::vector<std::string> &words, sim::SceneObject &object)
{
    struct Figure {
        double sim::SceneObject::*field;
        double max;
        const char *what;
    };
    const Figure figures[] = {
        {&sim::SceneObject::distanceMetres, HUGE_VAL, "a distance in metres (0 or more)"},
        {&sim::SceneObject::widthMicroseconds, HUGE_VAL, "an echo width in microseconds (0 or more)"},
        {&sim::SceneObject::amplitude, 1, "an amplitude from 0 to 1"},
    };
    for (size_t i = 0; i < words.size() && i < std::size(figures); ++i) {
        double v;
        if (!parseDecimal(words[i], v) || v < 0 || v > figures[i].max)
            return "'" + words[i] + "' is not " + figures[i].what;
        object.*figures[i].field = v;
    }
    return "";
}

// Ctrl-C or a kill leaves no symlink behind.
std::string gLinkToRemove;

void removeLinkAndDie(int signal)
{
    if (!gLinkToRemove.empty()) ::unlink(gLinkToRemove.c_str());
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void printStats(const emu::EmuReport &r)
{
    std::fprintf(
        stderr,
        "stat timing=%s\nstat delay_closed_form=%d\nstat lines=%zu\nstat cycles=%llu\nstat cycles_per_pass=%.0f\n"
        "stat compute_cycles_per_pass=%.0f\nstat instructions_executed=%llu\nstat instructions_charged=%llu\n"
        "stat instructions_executed_per_pass=%.0f\nstat instructions_charged_per_pass=%.0f\n"
        "stat host_seconds=%.4f\nstat stack_depth=%u\nstat stack_reserve=%u\nstat sram_written=%u\n"
        "stat stray_writes=%llu\nstat faults=%zu\n",
        emu::timingName(r.timing), r.delayByClosedForm ? 1 : 0, r.lineCount, static_cast<unsigned long long>(r.cycles),
        r.cyclesPerPass(), r.computeCyclesPerPass(), static_cast<unsigned long long>(r.instructions.executed),
        static_cast<unsigned long long>(r.instructions.charged), r.executedPerPass(), r.chargedPerPass(), r.hostSeconds, r.stackDepth(), r.stackReserve(), r.sramBytesWritten,
        static_cast<unsigned long long>(r.strayWrites.count), r.faults.size());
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

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    apps::RunOptions options;
    EmuOptions own;
    std::string error;
    auto extra = [&own](const std::vector<std::string> &a, size_t i, std::string &err) {
        return parseOwnOption(own, a, i, err);
    };
    if (!apps::parseRunOptions(args, options, error, extra)) {
        std::fprintf(stderr, "ranvale_emu: %s\n", error.c_str());
        return 2;
    }
    if (!apps::takeStandardOutput(error)) {
        std::fprintf(stderr, "ranvale_emu: %s\n", error.c_str());
        return 1;
    }
    if (!options.help) {
        if (!own.serialLink.empty() && own.serial != EmuOptions::Serial::pty) {
            std::fprintf(stderr, "ranvale_emu: --serial-link: needs --serial pty\n");
            return 2;
        }
        if (own.gdbWait && !own.gdb) {
            std::fprintf(stderr, "ranvale_emu: --gdb-wait: needs --gdb PORT\n");
            return 2;
        }
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        std::fputs(apps::runOptionsHelp(kOwnOptions).c_str(), stdout);
        std::fputs(
            "\nAt the end the run report goes to standard error: lines, cycles per pass (and those outside\n"
            "the delay loop), instructions, the deepest stack pointer against the linker's reserve, SRAM\n"
            "written, bus counters and faults (HardFault entry, a spin in Default_Handler, no UART\n"
            "progress, an access outside memory and modelled registers). Exit status: 0 when all lines\n"
            "came with no fault, within the stack reserve and with no stray SRAM write; 1 otherwise (a\n"
            "failed write too); 2 for a bad option or an image that cannot run on the part.\n",
            stdout);
        if (!apps::standardOutputWritten(error)) {
            std::fprintf(stderr, "ranvale_emu: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }

    std::unique_ptr<apps::SerialServer> serial;
    if (own.serial != EmuOptions::Serial::none) {
        serial = own.serial == EmuOptions::Serial::pty ? apps::SerialServer::openPty(own.serialLink, error)
                                                       : apps::SerialServer::listenTcp(own.serialPort, error);
        if (!serial) {
            std::fprintf(stderr, "ranvale_emu: %s\n", error.c_str());
            return 2;
        }
        gLinkToRemove = serial->linkPath();
        std::signal(SIGINT, removeLinkAndDie);
        std::signal(SIGTERM, removeLinkAndDie);
        std::signal(SIGHUP, removeLinkAndDie);
        if (own.serial == EmuOptions::Serial::pty)
            std::fprintf(stderr, "ranvale_emu: UART0 on %s%s%s (%s)\n", serial->name().c_str(),
                         serial->linkPath().empty() ? "" : ", linked from ", serial->linkPath().c_str(),
                         protocol::uartSettingsText().c_str());
        else std::fprintf(stderr, "ranvale_emu: UART0 on tcp %s\n", serial->name().c_str());
    }

    std::unique_ptr<apps::RunTraceOutputs> outputs;  // --vcd and --frames, once the board exists
    emu::EmuSetup setup;
    setup.scene = options.runScene();
    setup.faults = options.faults;
    setup.lines = options.lines;
    setup.chip = options.chip;
    setup.timing = own.timing;
    setup.keepLogs = false;
    if (serial) setup.onUartByte = [&serial](const sim::TimedByte &b) { serial->push(b); };
    if (options.raw) {
        setup.onUartByte = [&serial](const sim::TimedByte &b) {
            if (serial) serial->push(b);
            std::fputc(b.value, stdout);
        };
        setup.onLine = [&outputs](const sim::DistanceLine &) { outputs->collect(); };
    } else {
        setup.onLine = [&outputs](const sim::DistanceLine &line) {
            outputs->collect();  // the frames of the pass come before its line
            std::printf("%s\n", sim::displayLine(line).c_str());
            std::fflush(stdout);
        };
    }

    try {
        const emu::Image image = emu::Image::fromFile(own.elf);
        emu::Emulator emulator(image, setup);
        outputs = std::make_unique<apps::RunTraceOutputs>(options, emulator.board(), emulator.chip());
        if (!outputs->open(error)) {
            std::fprintf(stderr, "ranvale_emu: %s\n", error.c_str());
            return 2;
        }
        const double pace = own.effectivePace();
        emu::EmuReport report;
        bool killed = false;
        if (pace > 0) {
            std::unique_ptr<emu::GdbServer> gdb;
            if (own.gdb) {
                emu::GdbOptions gdbOptions;
                gdbOptions.port = own.gdbPort;
                gdbOptions.waitForDebugger = own.gdbWait;
                gdbOptions.sceneObject = sceneObject;
                gdbOptions.notice = [](const std::string &line) { std::fprintf(stderr, "ranvale_emu: %s\n", line.c_str()); };
                gdb = emu::GdbServer::listen(emulator, gdbOptions, error);
                if (!gdb) {
                    std::fprintf(stderr, "ranvale_emu: %s\n", error.c_str());
                    return 2;
                }
                std::fprintf(stderr, "ranvale_emu: GDB server on 127.0.0.1:%u%s\n", unsigned(gdb->port()),
                             own.gdbWait ? ", the core held at reset until a debugger connects" : "");
            }
            emu::LiveSetup live;
            live.pace = pace;
            live.gdb = gdb.get();
            if (serial) live.serve = [&serial](double now) { serial->serve(now); };
            emu::LiveResult result = emu::runLive(emulator, live);
            report = std::move(result.report);
            killed = result.killed;
        } else {
            report = emulator.run();
        }
        if (!outputs->finish(error) || !apps::standardOutputWritten(error)) {
            std::fprintf(stderr, "ranvale_emu: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(stderr, "ranvale_emu: %s", emu::formatReport(report, emulator.image()).c_str());
        if (killed) std::fprintf(stderr, "ranvale_emu: the debugger ended the run\n");
        if (own.stats) printStats(report);
        if (killed)
            return report.faults.empty() && report.stackWithinReserve() && report.strayWrites.count == 0 ? 0 : 1;
        return report.sound() ? 0 : 1;
    } catch (const emu::ImageError &e) {
        std::fprintf(stderr, "ranvale_emu: --elf: %s\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ranvale_emu: %s\n", e.what());
        return 1;
    }
}
