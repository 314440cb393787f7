// What the machine tells an observer of a run as it goes (coverage, profiles): each block about
// to run, and each stretch of code charged to the virtual clock.
#ifndef EMU_RUN_OBSERVER_H
#define EMU_RUN_OBSERVER_H

#include <cstdint>

namespace emu {

// Instructions from `start` up to `end` ran `times` times, each run to its end.
struct Charge {
    uint32_t start = 0;
    uint32_t end = 0;
    uint64_t times = 1;
    uint64_t cycles = 0;   // of all the runs together
    uint64_t taken = 0;    // runs whose last instruction, a conditional branch, branched
    bool executed = true;  // false: not run by the engine, a closed form stands for the runs
};

class RunObserver {
public:
    virtual ~RunObserver() = default;
    // The core at its reset vector: whatever was called before is gone.
    virtual void onReset() = 0;
    // The block at `address` is about to run, with the stack pointer at `sp`.
    virtual void onBlock(uint32_t address, uint32_t sp) = 0;
    // Every cycle the clock is charged comes in exactly one charge, in the order they happen.
    virtual void onCharge(const Charge &charge) = 0;
};

}  // namespace emu

#endif
