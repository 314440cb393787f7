// A run of the core to a position in the board's history, while it is under way: its target, how
// it ends, and which of the debugger's stops stay quiet. All of it is run state: a snapshot of the
// core keeps it with the core loop's own fields.
#ifndef EMU_SEEK_H
#define EMU_SEEK_H

#include <cstdint>

namespace emu {

// How a run to a position in the board's history ended.
enum class SeekEnd {
    atBoundary,  // the core stands at the instruction boundary asked for
    passed,      // no boundary reads that cycle: the core stands at the first one after it
    point,       // a breakpoint or watchpoint met first, as run() meets it (debugStop() says which)
    ended,       // a fatal fault, stop(), the emulator's own stops or an interrupt ended the run first
    behind,      // the core already stood past that cycle: nothing ran
};

// Where runToBoundaryBefore() found the boundary: the core stands at it, or past it (passed).
struct BoundaryBefore {
    SeekEnd end = SeekEnd::ended;
    uint64_t cycle = 0;  // the boundary; with ended or behind, where the core stands
};

class Seek {
public:
    enum class Mode { reach, before };  // the boundary at the target, or the last one before it
    static constexpr uint64_t kNone = ~uint64_t(0);

    void begin(Mode mode, bool honourPoints)
    {
        *this = {};
        mode_ = mode;
        active_ = true;
        quiet_ = !honourPoints;
    }
    void end() { *this = {}; }
    bool active() const { return active_; }  // range steps quiet
    bool quiet() const { return quiet_; }    // breakpoints and watchpoints quiet
    Mode mode() const { return mode_; }

    // The core runs by blocks toward `target` until one ahead may hold it, where it is held.
    void aim(uint64_t target)
    {
        target_ = target;
        held_ = false;
    }
    // The last instructions are stepped: no block is held.
    void unaim() { target_ = kNone; }
    bool aiming() const { return target_ != kNone; }
    uint64_t target() const { return target_; }
    void hold() { held_ = true; }
    bool held() const { return held_; }

    // The latest cycle a charge of many passes at once may leave the clock at.
    uint64_t latest() const { return target_ == kNone ? kNone : latestFor(target_); }
    uint64_t latestFor(uint64_t target) const { return mode_ == Mode::reach ? target : target - 1; }
    // A block about to run at cycle `now` may hold the target: it costs `cost` at least (reach),
    // `most` at most (before).
    bool stopsBefore(uint64_t now, uint64_t cost, uint64_t most) const
    {
        return mode_ == Mode::reach ? target_ - now < cost : target_ - now <= most;
    }

private:
    uint64_t target_ = kNone;  // none while the last instructions are stepped
    Mode mode_ = Mode::reach;
    bool active_ = false;
    bool quiet_ = false;
    bool held_ = false;  // stopped before the block that may hold the target
};

}  // namespace emu

#endif
