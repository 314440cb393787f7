// Cortex-M0+ cycle costs of Thumb instructions at zero flash wait states, for charging the
// virtual clock per executed basic block.
#ifndef EMU_THUMB_TIMING_H
#define EMU_THUMB_TIMING_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu {

struct InstructionTiming {
    unsigned length = 2;    // bytes: 4 for BL, MSR, MRS and the barriers
    unsigned cycles = 1;    // a conditional branch: the cost when not taken (one more when taken)
    unsigned accesses = 0;  // data accesses it makes: one per load or store, one per listed register
    bool conditionalBranch = false;
    bool faults = false;      // UDF, BKPT, SVC and undefined encodings: the core faults instead
    bool sendsEvent = false;  // SEV: sets the event register a later WFE consumes
};

// The hints the engine does not run as a NOP: it ends the block after each.
constexpr uint16_t kYield = 0xBF10, kWaitForEvent = 0xBF20, kWaitForInterrupt = 0xBF30, kSendEvent = 0xBF40;

// Multiplier of the core: 1 cycle for the single-cycle option, 32 for the small one.
constexpr unsigned kMultiplyCycles = 1;

InstructionTiming thumbTiming(uint16_t first, uint16_t second);

// Cost of one basic block as the engine translated it.
struct BlockTiming {
    uint32_t start = 0;
    uint32_t size = 0;
    uint32_t cycles = 0;  // every instruction, a closing conditional branch not taken
    uint32_t instructions = 0;
    bool endsInConditionalBranch = false;
    bool sendsEvent = false;  // a SEV among its instructions
    bool faults = false;  // an instruction the core faults on by its encoding, issued in a cycle its cost leaves out
    // Cycles of the instructions before the one at halfword k of the block (for the clock at a
    // peripheral access made inside the block).
    std::vector<uint32_t> cyclesBefore;
    // Halfword offset of the instruction making each data access, in the order they happen.
    std::vector<uint16_t> accessAt;

    uint32_t fallThrough() const { return start + size; }
    // Address of the instruction making the block's access number `n` (0 first); 0 if none.
    uint32_t accessAddress(size_t n) const { return n < accessAt.size() ? start + 2u * accessAt[n] : 0; }
    uint32_t cyclesBeforeAddress(uint32_t address) const
    {
        const uint32_t k = (address - start) / 2;
        return k < cyclesBefore.size() ? cyclesBefore[k] : cycles;
    }
};

// `code` holds the `size` bytes of the block starting at `start`.
BlockTiming timeBlock(uint32_t start, const uint8_t *code, uint32_t size);

}  // namespace emu

#endif
