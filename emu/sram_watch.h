// The core's watch on SRAM: which bytes the run wrote, the writes outside the image's statics and
// stack reserve, and the lowest the stack pointer went.
#ifndef EMU_SRAM_WATCH_H
#define EMU_SRAM_WATCH_H

#include <cstdint>
#include <optional>
#include <vector>

#include "emu/image_facts.h"
#include "emu/memory_map.h"
#include "sim/run.h"

namespace emu {

class SramWatch {
public:
    // What the watch has seen, all of it run state: a snapshot of the core keeps it whole.
    struct Marks {
        std::vector<uint8_t> written = std::vector<uint8_t>(kSram.size, 0);  // one a byte: written since power-up
        sim::StrayWrites stray;
        uint32_t lowestSp = kSram.base + kSram.size;
    };

    // The image's layout; without one a write cannot tell a push from a static, and none is stray.
    void setLayout(const std::optional<SramLayout> &layout);
    // A write of `size` bytes at `address` by the instruction at `pc`.
    void onWrite(uint32_t address, int size, uint32_t pc);
    // The stack pointer as the core set it (a block's start, a reset, an exception's frame).
    void noteStackPointer(uint32_t sp)
    {
        if (sp < marks_.lowestSp) marks_.lowestSp = sp;
    }

    uint32_t lowestStackPointer() const { return marks_.lowestSp; }
    uint32_t bytesWritten() const;
    bool written(uint32_t address) const;
    const sim::StrayWrites &strayWrites() const { return marks_.stray; }
    // The layout in force: empty statics and a stack reserve of all SRAM where the image has none.
    const SramLayout &layout() const { return layout_; }

    const Marks &marks() const { return marks_; }
    void restore(const Marks &marks) { marks_ = marks; }

private:
    SramLayout layout_{kSram.base, kSram.base, kSram.base};
    bool layoutKnown_ = false;
    Marks marks_;
};

}  // namespace emu

#endif
