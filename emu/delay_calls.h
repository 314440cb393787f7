// The calls of the image's delay routine as the core meets them: each call's entry, count and
// cycles when accesses are traced, and a stop asked for when the next call returns. All of it is
// run state: a snapshot of the core keeps it with the core loop's own fields.
#ifndef EMU_DELAY_CALLS_H
#define EMU_DELAY_CALLS_H

#include <cstdint>
#include <vector>

#include "emu/delay_loop.h"

namespace emu {

// One call of the delay routine: when it was entered, what it was asked for, what it took.
struct DelayCall {
    uint64_t entry = 0;
    uint32_t requested = 0;
    uint64_t cycles = 0;  // from entry to the return
};

class DelayCalls {
public:
    // A block begins at `address` at cycle `now`: the traced call that returns there is timed.
    void blockAt(uint32_t address, uint64_t now)
    {
        if (address != tracedReturn_) return;
        tracedReturn_ = kNone;
        log_.back().cycles = now - log_.back().entry;
    }
    // The routine entered at `now` with `count`, to return to `returnAddress`: logged, its cycles
    // by the closed form when that stands for its passes, else when it returns.
    void log(uint64_t now, uint32_t count, uint32_t returnAddress, bool byClosedForm)
    {
        log_.push_back({now, count, 0});
        if (byClosedForm) log_.back().cycles = delayLoopEffect(count).cycles;
        else tracedReturn_ = returnAddress;
    }
    const std::vector<DelayCall> &calls() const { return log_; }

    // The run ends when the next call returns.
    void stopAfterNext() { stopAfterNext_ = true; }
    bool stopPending() const { return stopAfterNext_ || stopAt_ != kNone; }
    // The routine entered, to return to `returnAddress`: the stop asked for is due there.
    void entered(uint32_t returnAddress)
    {
        if (!stopAfterNext_) return;
        stopAfterNext_ = false;
        stopAt_ = returnAddress;
    }
    // A block begins at `address`: true when the stop asked for is due, which it then is no more.
    bool stopDueAt(uint32_t address)
    {
        if (address != stopAt_) return false;
        stopAt_ = kNone;
        return true;
    }

private:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    std::vector<DelayCall> log_;
    uint32_t tracedReturn_ = kNone;  // return address of the call being timed
    bool stopAfterNext_ = false;
    uint32_t stopAt_ = kNone;  // the return the stop asked for is due at
};

}  // namespace emu

#endif
