// Runs the cross-built firmware image instruction by instruction on the emulated board, with the
// Sonvira chip model on SPI0, and shows the distance lines it sends on its UART.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "apps/run_options.h"
#include "apps/run_outputs.h"
#include "emu/emulator.h"

namespace {

const char kUsage[] =
    "Usage: ranvale_emu [options]\n"
    "Runs the firmware image itself on an emulated MSPM0C110x (Cortex-M0+ core, the simulated\n"
    "board's peripherals, the Sonvira chip model on SPI0) and stops after N distance lines.\n"
    "Times are virtual: the CPU cycles the image spends at 24 MHz.\n"
    "\n"
    "Options:\n";

const char kOwnOptions[] =
    "  --timing MODE        fast (default): DL_Common_delayCycles is not run, the clock jumps by\n"
    "                       its argument; exact: every instruction costs its Cortex-M0+ cycles and\n"
    "                       the delay loop is charged by its closed form, 4 * floor((n - 2) / 4) + 6\n"
    "                       cycles, when it is the known 4-cycle loop (checked by one short run of\n"
    "                       it); exact-loop: the delay loop too is run instruction by instruction\n"
    "                       (about 31 million instructions per pass); both exact timings give the\n"
    "                       same cycles and bytes\n"
    "  --elf PATH           the image to run (default: the one the host build made)\n"
    "  --stats              also print the report's figures as key=value lines\n";

struct EmuOptions {
    emu::Timing timing = emu::Timing::fast;
    std::string elf = emu::defaultElfPath();
    bool stats = false;
};

void printStats(const emu::EmuReport &r)
{
    std::fprintf(
        stderr,
        "stat timing=%s\nstat delay_closed_form=%d\nstat lines=%zu\nstat cycles=%llu\nstat cycles_per_pass=%.0f\n"
        "stat compute_cycles_per_pass=%.0f\nstat instructions=%llu\nstat instructions_per_pass=%.0f\n"
        "stat host_seconds=%.4f\nstat stack_depth=%u\nstat stack_reserve=%u\nstat sram_written=%u\n"
        "stat stray_writes=%llu\nstat faults=%zu\n",
        emu::timingName(r.timing), r.delayByClosedForm ? 1 : 0, r.lineCount, static_cast<unsigned long long>(r.cycles),
        r.cyclesPerPass(), r.computeCyclesPerPass(), static_cast<unsigned long long>(r.instructions),
        r.instructionsPerPass(), r.hostSeconds, r.stackDepth(), r.stackReserve(), r.sramBytesWritten,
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
    auto extra = [&own](const std::vector<std::string> &a, size_t i, std::string &err) -> int {
        std::string name = a[i], value;
        const size_t eq = name.find('=');
        const bool inlineValue = eq != std::string::npos;
        if (inlineValue) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "--stats" && !inlineValue) {
            own.stats = true;
            return 1;
        }
        if (name != "--timing" && name != "--elf") return 0;
        if (!inlineValue) {
            if (i + 1 >= a.size()) {
                err = name + ": missing value";
                return -1;
            }
            value = a[i + 1];
        }
        if (name == "--timing") {
            if (value == "fast") own.timing = emu::Timing::fast;
            else if (value == "exact") own.timing = emu::Timing::exact;
            else if (value == "exact-loop") own.timing = emu::Timing::exactLoop;
            else {
                err = "--timing: '" + value + "' is not fast, exact or exact-loop";
                return -1;
            }
        } else {
            if (value.empty()) {
                err = "--elf: missing value";
                return -1;
            }
            own.elf = value;
        }
        return inlineValue ? 1 : 2;
    };
    if (!apps::parseRunOptions(args, options, error, extra)) {
        std::fprintf(stderr, "ranvale_emu: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        std::fputs(apps::runOptionsHelp(kOwnOptions).c_str(), stdout);
        std::fputs(
            "\nAt the end the run report goes to standard error: lines, cycles per pass (and those outside\n"
            "the delay loop), instructions, the deepest stack pointer against the linker's reserve, SRAM\n"
            "written, bus counters and faults (HardFault entry, a spin in Default_Handler, no UART\n"
            "progress, an access outside memory and modelled registers). Exit status: 0 when all lines\n"
            "came with no fault, within the stack reserve and with no stray SRAM write; 1 otherwise;\n"
            "2 for a bad option.\n",
            stdout);
        return 0;
    }

    std::unique_ptr<apps::RunTraceOutputs> outputs;  // --vcd and --frames, once the board exists
    emu::EmuSetup setup;
    setup.scene = options.runScene();
    setup.faults = options.faults;
    setup.lines = options.lines;
    setup.chip = options.chip;
    setup.timing = own.timing;
    setup.keepLogs = false;
    if (options.raw) {
        setup.onUartByte = [](const sim::TimedByte &b) { std::fputc(b.value, stdout); };
        setup.onLine = [&outputs](const sim::DistanceLine &) { outputs->collect(); };
    } else {
        setup.onLine = [&outputs](const sim::DistanceLine &line) {
            outputs->collect();  // the frames of the pass come before its line
            std::printf("%s\n", sim::displayLine(line).c_str());
            std::fflush(stdout);
        };
    }

    try {
        const emu::Image image = emu::Image::fromElf(own.elf);
        emu::Emulator emulator(image, setup);
        outputs = std::make_unique<apps::RunTraceOutputs>(options, emulator.board(), emulator.chip());
        if (!outputs->open(error)) {
            std::fprintf(stderr, "ranvale_emu: %s\n", error.c_str());
            return 2;
        }
        const emu::EmuReport report = emulator.run();
        std::fflush(stdout);
        if (!outputs->finish(error)) {
            std::fprintf(stderr, "ranvale_emu: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(stderr, "ranvale_emu: %s", emu::formatReport(report, image).c_str());
        if (own.stats) printStats(report);
        return report.sound() ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ranvale_emu: %s\n", e.what());
        return 1;
    }
}
