// The emulated MSPM0C110x board: the cross-built image running on the emulated CPU, the simulated
// board's register models behind the peripheral windows, the Sonvira chip model on SPI0.
#ifndef EMU_EMULATOR_H
#define EMU_EMULATOR_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emu/image_reader.h"
#include "emu/machine.h"
#include "platform/sim/board.h"
#include "sim/distance_lines.h"
#include "sim/scene.h"
#include "sim/sonvira_chip.h"
#include "sim/wire_faults.h"
#include "sim/wiring.h"

namespace emu {

const char *timingName(Timing timing);

// The image the host build made, if the build recorded one.
std::string defaultElfPath();

struct EmuSetup {
    sim::Scene scene = sim::defaultScene();
    int lines = 5;  // 0: until interrupted or a fault
    sim::ChipPresence chip = sim::ChipPresence::ok;
    Timing timing = Timing::exact;
    sim::WireFaultPlan faults;  // optional: faults on the wire drawn from a seed
    // Virtual time without a distance line after which the run counts as hung.
    double watchdogSeconds = sim::kWatchdogSeconds;
    // Set from outside (a signal handler): the run ends at the next block, as if its lines were sent.
    const std::atomic<bool> *interrupt = nullptr;
    bool traceAccesses = false;       // keep every peripheral access (Machine::accesses)
    RunObserver *observer = nullptr;  // coverage and profiles: outlives the emulator, kept over a reset
    // false for long runs: lines and bytes go only to the callbacks, the board's logs are emptied
    // after each line, and the report keeps counts and figures alone.
    bool keepLogs = true;
    std::function<void(const protocol::DistanceLine &)> onLine;
    std::function<void(const sim::TimedByte &)> onUartByte;
};

// The machine's counters when a distance line's last character was written: one per pass.
struct PassMark {
    uint64_t cycle = 0;
    uint64_t delayCycles = 0;
    InstructionCounts instructions;
};

struct EmuReport {
    Timing timing = Timing::exact;
    DelayFound delayFound = DelayFound::none;
    uint32_t delayBegin = 0;   // DL_Common_delayCycles, when found
    bool finished = false;     // every line came and nothing faulted
    bool interrupted = false;  // the run was ended from outside before its lines
    size_t lineCount = 0;
    std::vector<protocol::DistanceLine> lines;
    std::vector<sim::TimedByte> uartBytes;
    std::vector<Fault> faults;
    uint64_t cycles = 0;
    double seconds = 0;
    uint64_t delayCycles = 0;
    InstructionCounts instructions;
    bool delayByClosedForm = false;  // exact timing charged the delay loop by its closed form
    std::string closedFormRefusal;   // exact timing: why the loop ran instead
    double hostSeconds = 0;          // wall-clock time of the run
    // The first and the last line's marks (every line's while logs are kept).
    std::vector<PassMark> passMarks;
    size_t passCount = 0;  // lines between the first and the last mark

    // Memory.
    uint32_t stackTop = 0;
    uint32_t stackLimit = 0;  // the linker's reserve ends here; 0 when the image names none
    uint32_t lowestStackPointer = 0;
    uint32_t staticsBegin = 0, staticsEnd = 0;
    uint32_t sramBytesWritten = 0;
    Machine::StrayWrites strayWrites;
    std::string strayWriteAt;  // symbol of the first stray write's instruction

    // Board and chip.
    sim::ChipCounters chip;
    bool faultsPlanned = false;
    sim::WireFaultCounts injected;
    simboard::SpiCounters spi;
    simboard::UartCounters uart;
    simboard::BusCounters bus;

    uint32_t stackDepth() const { return stackTop - lowestStackPointer; }
    uint32_t stackReserve() const { return stackLimit && stackTop > stackLimit ? stackTop - stackLimit : 0; }
    bool stackWithinReserve() const { return !stackLimit || lowestStackPointer >= stackLimit; }
    // Averages over the passes between the first and the last line; 0 with fewer than two lines.
    double cyclesPerPass() const;
    double computeCyclesPerPass() const;  // outside DL_Common_delayCycles
    double executedPerPass() const;       // instructions
    double chargedPerPass() const;
    // A run is sound when it finished within the stack reserve and wrote only statics and stack.
    bool sound() const { return finished && stackWithinReserve() && strayWrites.count == 0; }
};

class Emulator {
public:
    // Throws std::runtime_error when the image cannot be used.
    Emulator(const Image &image, EmuSetup setup);
    ~Emulator();
    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;

    // Runs until the lines are sent (and the wait after the last character has passed, as the
    // host simulation stops), or a fault. Returns the report of the whole run.
    EmuReport run();
    // Runs until the CPU is about to execute `address` (a function entry, say), or a fault.
    void runUntil(uint32_t address);
    // Runs until the machine stops (a pause set on it, the lines, a fault); run() can follow.
    void go();
    // The live run's steps: at most `maxCycles` more virtual cycles, or until the lines are sent,
    // a fault or a debugger's breakpoint or watchpoint ends it; then the same, one instruction.
    void runFor(uint64_t maxCycles);
    void step();
    // The lines are sent (and the wait after the last), the core faulted or the run was interrupted.
    bool over() const;
    // Board, chip and core back to power-up, virtual time at 0; flash and the scene stay, and the
    // lines counted so far still count.
    void reset();
    // Ends the run as run() does and reports it.
    EmuReport finish();
    EmuReport report();
    double seconds() const { return board_.clock().secondsAt(machine_->cycles()); }

    Machine &machine() { return *machine_; }
    simboard::Board &board() { return board_; }
    sim::SonviraChip &chip() { return chip_; }
    // What flash holds: the image the run began with, or what a debugger programmed since.
    const Image &image() const { return flashed_ ? *flashed_ : image_; }
    // A debugger has programmed flash: the board runs what it holds from now on, and after a reset.
    void adoptFlash();

private:
    class BoardBus;

    void onLine(const protocol::DistanceLine &line);
    size_t wantedLines() const;
    // Stops the run when the wait now due returns, or at once when the delay routine is unknown.
    void stopAtNextWait();

    const Image &image_;
    std::unique_ptr<Image> flashed_;
    EmuSetup setup_;
    simboard::Board board_;
    sim::SonviraChip chip_;
    sim::WireFaults faults_;
    std::unique_ptr<BoardBus> bus_;
    std::unique_ptr<Machine> machine_;
    std::unique_ptr<sim::UartLineWatch> watch_;  // after board_ and machine_, which its hooks use
    std::vector<PassMark> passMarks_;
    size_t linesBeforeReset_ = 0;
    double hostSeconds_ = 0;
};

// The run report as the program prints it: several lines, each "  label  figures".
std::string formatReport(const EmuReport &report, const Image &image);

}  // namespace emu

#endif
