// One description of a run of the firmware, the same for the host simulation and the emulated
// board: what the board meets, how long it runs, what it writes, and what the run found. The
// emulated core's own settings and figures are parts of it that only the emulator reads and fills.
#ifndef SIM_RUN_H
#define SIM_RUN_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/board.h"
#include "sim/distance_lines.h"
#include "sim/fault.h"
#include "sim/scene.h"
#include "sim/sonvira_chip.h"
#include "sim/wire_faults.h"

namespace sim {

// How the emulated core charges time.
enum class Timing {
    exact,      // every instruction costs its cycles; the known delay loop is charged by its closed form
    exactLoop,  // every instruction, the delay loop's too, is run and costs its cycles
};

const char *timingName(Timing timing);

// How the emulator found the image's delay routine.
enum class DelayFound {
    bySymbol,
    byCode,  // no symbol: the loop's instructions found in flash
    none,    // neither: every wait runs
};

const char *delayFoundName(DelayFound found);

// The instructions of a run, as every figure of the emulator counts them.
struct InstructionCounts {
    uint64_t executed = 0;  // run by the engine
    uint64_t charged = 0;   // executed, plus the delay loop's passes that its closed form stands for
};

// The core's counters when a distance line's last character was written: one per pass.
struct PassMark {
    uint64_t cycle = 0;
    uint64_t delayCycles = 0;
    InstructionCounts instructions;
};

// SRAM writes outside the statics and the stack.
struct StrayWrites {
    uint64_t count = 0;
    uint32_t firstAddress = 0;
    uint32_t firstPc = 0;
};

// What a run writes besides its report; the programs act on it as the run goes.
struct RunOutputs {
    bool raw = false;     // the exact UART bytes on standard output instead of the display
    std::string vcdFile;  // the board's lines as a Value Change Dump
    double vcdStart = 0;  // the span of virtual time the trace keeps
    double vcdEnd = std::numeric_limits<double>::infinity();
    bool frames = false;  // one line per SPI frame the chip model parsed
    std::string srFile;   // the board's lines as a sigrok session
    uint64_t srSamplerate = 0;  // its samples per second; 0: the CPU clock's
};

struct RunSetup {
    // What the board meets.
    Scene scene = defaultScene();
    ChipPresence chip = ChipPresence::ok;
    WireFaultPlan faults;     // faults on the wire drawn from a seed
    ChipFaultHook faultHook;  // optional: alter or drop single bytes in and out of the chip (before `faults`)

    // How long it runs.
    int lines = 5;  // 0: until interrupted or a fault
    // Virtual time after which the run ends as if its lines were sent; 0: its lines alone end it.
    double seconds = 0;
    // Virtual time without a distance line after which the run counts as hung.
    double watchdogSeconds = kWatchdogSeconds;
    // Set from outside (a signal handler): the run ends at the firmware's next wait.
    const std::atomic<bool> *interrupt = nullptr;

    RunOutputs outputs;

    // Called as each line completes / as each UART character has left the wire.
    std::function<void(const protocol::DistanceLine &)> onLine;
    std::function<void(const TimedByte &)> onUartByte;
    // false for long runs: lines and bytes go only to the callbacks, the board's logs are emptied
    // after each line, and the report keeps counts and counters alone.
    bool keepLogs = true;

    // The emulated core's own; the host simulation, which has no core, leaves them be.
    struct Core {
        Timing timing = Timing::exact;
        bool traceAccesses = false;  // keep every peripheral access
    } core;
};

enum class RunEnd {
    lines,        // the requested lines were sent, or its virtual time passed
    fault,        // a fault stopped the run first: an unmodelled access, no progress, main returned
    interrupted,  // ended from outside before its lines (a signal)
    stopped,      // taken before its lines without either: a debugger ended it, or it goes on
    outputFailed,  // an output of the run could not be written, which stops it at the first failed write
};

// What the emulated core measured of a run: time, instructions, memory, the image it ran.
struct CoreFigures {
    Timing timing = Timing::exact;
    DelayFound delayFound = DelayFound::none;
    uint32_t delayBegin = 0;  // DL_Common_delayCycles, when found
    uint64_t delayCycles = 0;
    InstructionCounts instructions;
    bool delayByClosedForm = false;  // exact timing charged the delay loop by its closed form
    std::string closedFormRefusal;   // exact timing: why the loop ran instead
    double hostSeconds = 0;          // host time the core ran, without the pace's waits or a debugger's halts
    // The first and the last line's marks (every line's while logs are kept).
    std::vector<PassMark> passMarks;
    size_t passCount = 0;  // lines between the first and the last mark

    // The image: its file, format, reset entry and the symbol there.
    std::string imagePath;
    std::string imageFormat;
    bool imageHasSymbols = false;
    uint32_t entry = 0;
    std::string entrySymbol;

    // Memory.
    uint32_t stackTop = 0;
    uint32_t stackLimit = 0;  // the linker's reserve ends here; 0 when the image names none
    uint32_t lowestStackPointer = 0;
    uint32_t staticsBegin = 0, staticsEnd = 0;
    uint32_t sramBytesWritten = 0;
    StrayWrites strayWrites;
    std::string strayWriteAt;  // symbol of the first stray write's instruction

    uint32_t stackDepth() const { return stackTop - lowestStackPointer; }
    uint32_t stackReserve() const { return stackLimit && stackTop > stackLimit ? stackTop - stackLimit : 0; }
    bool stackWithinReserve() const { return !stackLimit || lowestStackPointer >= stackLimit; }
    // Within the stack reserve, and SRAM written only in statics and stack.
    bool withinMemory() const { return stackWithinReserve() && strayWrites.count == 0; }
    // Averages over the passes between the first and the last line; 0 with fewer than two lines.
    double cyclesPerPass() const;
    double computeCyclesPerPass() const;  // outside DL_Common_delayCycles
    double executedPerPass() const;       // instructions
    double chargedPerPass() const;
};

// The board's resets by a debugger during a run: the board's time and counters start again at
// each, so the report's figures count from the last one; the lines and times before it are kept.
struct RunResets {
    size_t count = 0;
    size_t linesBefore = 0;    // lines sent before the last reset
    double secondsBefore = 0;  // virtual time run before the last reset, over all of them
};

struct RunReport {
    RunEnd end = RunEnd::lines;
    std::vector<Fault> faults;  // what stopped the run, when it ended in a fault
    std::string outputFailure;  // the first output of the run that could not be written
    size_t lineCount = 0;       // every line of the run, across resets
    RunResets resets;
    std::vector<protocol::DistanceLine> lines;
    std::vector<TimedByte> uartBytes;                 // every character, with the time it left the wire
    std::vector<simboard::SpiTransfer> spiTransfers;  // every SPI frame of the run, from the board's log
    double seconds = 0;                               // virtual time when the run stopped (since any reset)
    uint64_t cycles = 0;
    bool chipAttached = true;
    ChipCounters chip;  // zero when no chip was attached
    bool faultsPlanned = false;
    WireFaultCounts injected;
    simboard::SpiCounters spi;
    simboard::UartCounters uart;
    simboard::BusCounters bus;
    double lastDistance = 0;  // the hosted firmware's `distance` at the stop (the host simulation's)
    // The emulated core's figures; the host simulation has no core to measure.
    std::optional<CoreFigures> core;

    bool finished() const { return end == RunEnd::lines; }
    bool interrupted() const { return end == RunEnd::interrupted; }
    // Finished, with no register use the part forbids and (on the emulated core) within the stack
    // reserve and writing only statics and stack.
    bool sound() const { return finished() && bus.forbidden() == 0 && (!core || core->withinMemory()); }
};

// "configuration writes while enabled", "writes to read-only registers", "unkeyed writes",
// "unpowered accesses"; the singular for a count of 1.
std::string registerRuleText(simboard::RegisterRule rule, uint64_t count);
// "SPI0 CLKCTL (0x40469108) written 0x00000000 by 0x000001a4 (SYSCFG_DL_SPI_0_init) at cycle 1,234;
// the family's rule": the instruction where the runner knows it, the rule's ground where the part's
// register facts do not state it.
std::string describeRegisterUse(const simboard::RegisterUse &use);
// The rule's count, and its first instance when there is one: "1 unkeyed write (UART0 ...)".
std::string describeRegisterRule(const simboard::BusCounters &bus, simboard::RegisterRule rule);

// The board's part of a report, as both runners fill it once the run stopped at `report.seconds`:
// the chip's counters when one is attached, the wire faults injected by then, the SPI, UART and
// bus counters, and the SPI log when the setup keeps logs.
void fillBoardFigures(RunReport &report, const RunSetup &setup, simboard::Board &board, const SonviraChip &chip,
                      const WireFaults &faults);

// An output of the run that could not be written (the first; nothing when `failure` is empty): the
// report names it, and a run it cut short ended on it, unless a signal came, which then did.
void reportFailedOutput(RunReport &report, const std::string &failure, bool signalCame);

// The report as the programs print it after their name: a head line ("5 lines in 8.771 s of
// virtual time", after a reset the lines and time since it and in all), then one line per part, each "  label figures":
// the core's image, cycles, instructions, stack and SRAM when there is a core, then chip, bus, registers, wire (when
// faults were planned) and faults.
std::string formatReport(const RunReport &report);

}  // namespace sim

#endif
