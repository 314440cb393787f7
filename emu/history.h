// The board's past, for a debugger that goes back: checkpoints of the whole board taken as it
// runs, from which any instruction boundary it stood at is reached again by running on from the
// last checkpoint before it. The board is deterministic, so the run on is the run it had.
#ifndef EMU_HISTORY_H
#define EMU_HISTORY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "emu/emulator.h"
#include "platform/mspm0c110x/regs.h"

namespace emu {

// How far back a debugger may go by default, in virtual seconds: about 344 passes of the loop,
// kept in some 1.4 MB (scripts/bench measures it).
constexpr double kDefaultHistorySeconds = 600;
// A checkpoint every 5 virtual seconds: a run on from one costs some 0.1 ms of host time, and
// taking them a few percent of the board's forward speed.
constexpr uint64_t kCheckpointCycles = uint64_t{5} * mspm0::sysctl::kSysoscBaseHz;

class History {
public:
    // Keeps `seconds` of virtual time behind the board (0: none kept, nothing goes back).
    History(Emulator &emulator, double seconds);
    ~History();
    History(const History &) = delete;
    History &operator=(const History &) = delete;

    // The board moved on (a run or a step): a checkpoint when one is due, the oldest let go. A
    // change made earlier that the board re-lived a stretch across is made again, as it was made.
    void advanced();
    // The board is about to be changed where it stands (memory, a register, flash, a board
    // command). Returns true when that is in its past: the history after now is discarded.
    bool changing();
    // The change is made: a checkpoint holds it, so no run on from an earlier one needs to know
    // it, and the board going forward across it again takes it from there.
    void changed();
    // History begins again where the board stands (a reset, a program loaded).
    void restart();

    bool enabled() const { return seconds_ > 0; }
    // The earliest cycle the board can be taken back to.
    uint64_t begin() const;
    // Back to the instruction boundary before the one the board stands at; false (nothing moved)
    // at the beginning of history.
    bool stepBack();
    // Back to the last breakpoint or watchpoint the board met before now, as it stood when the
    // point stopped it going forward, a watchpoint's store not yet made. False (the board at the
    // beginning of history) when it met none; `stop` says which it met.
    bool continueBack(DebugStop &stop);

    size_t checkpoints() const { return checkpoints_.size(); }
    // The memory the checkpoints hold.
    size_t bytes() const;

private:
    struct Checkpoint {
        uint64_t cycle;
        std::shared_ptr<const Emulator::Snapshot> state;
        bool change = false;  // taken right after a change to the board: its input, kept as state
    };
    void take(bool change = false);
    // The board going forward from `from` to where it stands crossed a change it had met: the
    // change is taken from its checkpoint, and the board runs on from there to where it stands.
    void replayChanges(uint64_t from);
    // The last checkpoint before `cycle` (the first when none is).
    size_t lastBefore(uint64_t cycle) const;
    void trim();
    // From checkpoint `checkpoint`, on to the last instruction boundary before `cycle`.
    void toBoundaryBefore(size_t checkpoint, uint64_t cycle);

    Emulator &emulator_;
    double seconds_;
    uint64_t boundCycles_;
    std::vector<Checkpoint> checkpoints_;  // by cycle
    uint64_t epoch_ = 0;                   // the emulator's epoch the history began in
    bool pendingChange_ = false;
    uint64_t seen_ = 0;  // where the board stood when the history last looked
};

}  // namespace emu

#endif
