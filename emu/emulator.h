// The emulated MSPM0C110x board: the cross-built image running on the emulated CPU, the simulated
// board's register models behind the peripheral windows, the Sonvira chip model on SPI0.
#ifndef EMU_EMULATOR_H
#define EMU_EMULATOR_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/image_reader.h"
#include "emu/machine.h"
#include "platform/sim/board.h"
#include "sim/distance_lines.h"
#include "sim/run.h"
#include "sim/scene.h"
#include "sim/sonvira_chip.h"
#include "sim/wire_faults.h"
#include "sim/wiring.h"

namespace emu {

// The image this build tree made, by the absolute path the build recorded: for the tests, which run
// in the tree; ranvale_emu finds its default image from its own folder.
std::string defaultElfPath();

class Emulator {
public:
    class Snapshot;

    // Throws std::runtime_error when the image cannot be used. `observer` (coverage, profiles)
    // outlives the emulator and is kept over a reset.
    Emulator(const Image &image, sim::RunSetup setup, RunObserver *observer = nullptr);
    ~Emulator();
    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;

    // Runs until the lines are sent (and the wait after the last character has passed, as the
    // host simulation stops), or a fault. Returns the report of the whole run.
    sim::RunReport run();
    // Runs until the machine stops (a pause set on it, the lines, a fault); run() can follow.
    void go();
    // The live run's steps: at most `maxCycles` more virtual cycles, or until the lines are sent,
    // a fault or a debugger's breakpoint or watchpoint ends it; then the same, one instruction.
    void runFor(uint64_t maxCycles);
    void step();
    // Runs on through the stretch the board has lived already, about `maxCycles` more, to stand at
    // its furthest point at the last, unless a debugger's breakpoint or watchpoint or the run's end
    // stops it first.
    void relive(uint64_t maxCycles);
    // The stretch the board has lived already, run through to its furthest point whatever points
    // are set: where a run that ends in the past is reported.
    void catchUp();
    // The lines are sent (and the wait after the last), the core faulted or the run was interrupted.
    bool over() const;
    // Board, chip and core back to power-up, virtual time at 0; flash and the scene stay, and the
    // lines counted so far still count.
    void reset();
    size_t resetCount() const { return resets_.count; }
    // Ends the run as run() does and reports it.
    sim::RunReport finish();
    sim::RunReport report();
    double seconds() const { return board_.clock().secondsAt(machine_->cycles()); }

    Machine &machine() { return *machine_; }
    simboard::Board &board() { return board_; }
    sim::SonviraChip &chip() { return chip_; }
    // What flash holds: the image the run began with, or what a debugger programmed since.
    const Image &image() const { return flashed_ ? *flashed_ : image_; }
    // A debugger has programmed flash: the board runs what it holds from now on, and after a reset.
    void adoptFlash();
    // A checkpoint of the whole board, taken between runs (after run(), runFor(), step() and the
    // like returned): the core, the board's models, the chip with its scene and frame log, the wire
    // faults' draws, the line watch and the emulator's own marks. Restoring one brings this
    // emulator back to exactly that state, wherever it has run or been restored to since; it calls
    // no output hook. Outputs are not state: the setup's hooks, the observer and host seconds go
    // on; so do the debugger's breakpoints, watchpoints, range step and attachment. History starts
    // again at a reset() or adoptFlash(): a snapshot taken before one, or another emulator's, is
    // refused with std::logic_error.
    std::shared_ptr<const Snapshot> snapshot();
    void restore(const Snapshot &snapshot);

    // While a debugger is attached the emulator's guards end no run (a reset keeps that): the core
    // runs until the debugger halts it or the run's own end comes.
    void debuggerAttached(bool attached);
    // A halt asked for from inside the run at virtual time `seconds`: ahead of the core (a
    // character's end), the runs end also at the first block that starts at or after it, until
    // endPause(); at the peripheral access under way, right after its instruction. Returns the
    // cycle the core halts at or after.
    uint64_t pauseAt(double seconds);
    void endPause();

    // Names the stretch since the board's last reset or the last program a debugger loaded: a
    // history of the board begins again at each.
    uint64_t epoch() const { return history_; }
    // The furthest cycle the board has run to since the epoch began. A board taken back into its
    // past re-lives it silently: its outputs (the setup's hooks, the observer) are given once, and
    // resume only past what they had given.
    uint64_t furthest() const { return furthest_; }
    bool reliving() const { return machine_->cycles() < furthest_; }
    // The board leaves its past for a future of its own (a change made there): it lives on from
    // here, its outputs still given only past the times they had reached.
    void leavePast() { furthest_ = machine_->cycles(); }

private:
    class BoardBus;
    class ObserverGate;

    // The run went on: what it reached is the board's furthest point.
    void ran();
    // Runs the core by `run`, its host time counted, then ran().
    template <class Run>
    void timed(Run run);

    void onLine(const protocol::DistanceLine &line);
    size_t wantedLines() const;
    // Stops the run when the wait now due returns, or at once when the delay routine is unknown.
    void stopAtNextWait();

    const Image &image_;
    uint64_t history_;  // a new one at each reset() and adoptFlash(): the snapshots it may restore
    std::unique_ptr<Image> flashed_;
    sim::RunSetup setup_;
    RunObserver *observer_;
    simboard::Board board_;
    sim::SonviraChip chip_;
    sim::WireFaults faults_;
    std::unique_ptr<BoardBus> bus_;
    std::unique_ptr<Machine> machine_;
    std::unique_ptr<sim::UartLineWatch> watch_;  // after board_ and machine_, which its hooks use
    std::vector<sim::PassMark> passMarks_;
    uint64_t lastCycle_ = ~uint64_t(0);  // the setup's virtual time, in cycles
    sim::RunResets resets_;              // by a debugger: the report counts from the last
    double hostSeconds_ = 0;
    bool debuggerAttached_ = false;
    uint64_t furthest_ = 0;
    // The last line and byte the setup's hooks were given, by their times since the epoch began.
    double lineOut_ = -1, byteOut_ = -1;
    std::unique_ptr<ObserverGate> gate_;
};

class Emulator::Snapshot {
public:
    // What it holds alone: the flash copy it shares with the snapshots taken while flash was
    // unchanged is not counted (a debugger's write to flash makes the next one take a new 16 KB
    // copy). Without kept logs about 14 KB however long the run (the engine's CPU context 4.6 KB,
    // SRAM and its written bytes 2 KB, the models 2 KB, the chip 1.4 KB with its pass of frames).
    // With keepLogs the chip's frame log is shared but for its newest chunk, and the board's and
    // the watch's logs are copied whole: about 2 KB more per pass, 2 MB after a thousand passes.
    size_t bytes() const { return bytes_; }
    // The virtual cycle it was taken at.
    uint64_t cycles() const { return cycles_; }

private:
    friend class Emulator;
    const Emulator *owner_ = nullptr;
    uint64_t history_ = 0;
    uint64_t cycles_ = 0;
    size_t bytes_ = 0;
    std::shared_ptr<const Machine::State> machine_;
    simboard::BoardState board_;
    std::shared_ptr<const sim::SonviraChip::State> chip_;
    sim::WireFaults::Draws faults_;
    sim::UartLineWatch::State watch_;
    std::vector<sim::PassMark> passMarks_;
    uint64_t lastCycle_ = 0;
    sim::RunResets resets_;
};

}  // namespace emu

#endif
