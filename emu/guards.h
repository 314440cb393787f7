// The emulator's guards on a run of the core: a spin in the handler they watch (its branch to
// itself begun a second time in a row), and a run that makes no progress for too long. While a
// debugger is attached they are held: the core runs until the debugger halts it.
#ifndef EMU_GUARDS_H
#define EMU_GUARDS_H

#include <cstdint>

#include "emu/image_facts.h"

namespace emu {

class Guards {
public:
    // What the guards have counted, all of it run state: a snapshot of the core keeps it.
    struct Counts {
        uint64_t lastProgress = 0;   // the cycle progress was last reported at
        unsigned handlerBlocks = 0;  // blocks begun in a row in the watched handler
        uint32_t entryFrom = 0;      // the block before a spin's first pass
    };

    // Held, or released with the guard's span counted from `now`.
    void hold(bool held, uint64_t now)
    {
        held_ = held;
        if (!held) counts_.lastProgress = now;
    }
    bool held() const { return held_; }
    void progress(uint64_t now) { counts_.lastProgress = now; }

    // A block at `address` begins after the one at `previous`: true when it is a spin in `handler`
    // that ends the run.
    bool spinning(const SpinHandler &handler, uint32_t address, uint32_t previous)
    {
        if (address - handler.begin >= handler.size) {
            counts_.handlerBlocks = 0;
            return false;
        }
        if (counts_.handlerBlocks == 0) counts_.entryFrom = previous;
        return ++counts_.handlerBlocks >= 2 && !held_;
    }
    // An exception's entry or return: a spin counts from the handler's next block.
    void handlerLeft() { counts_.handlerBlocks = 0; }
    uint32_t spinEntryFrom() const { return counts_.entryFrom; }
    // The cycles without progress at `now` when they pass `limit` (0: no guard), else 0.
    uint64_t hung(uint64_t now, uint64_t limit) const
    {
        const uint64_t idle = now - counts_.lastProgress;
        return limit != 0 && !held_ && idle > limit ? idle : 0;
    }

    const Counts &counts() const { return counts_; }
    void restore(const Counts &counts) { counts_ = counts; }

private:
    Counts counts_;
    bool held_ = false;  // a debugger's attachment, not run state
};

}  // namespace emu

#endif
