// What ran in a run of the image, as a coverage report and a profile need it: how often each
// instruction ran and each conditional branch branched, the cycles charged to each, and the
// calls with the cycles spent inside them.
#ifndef EMU_EXECUTION_RECORD_H
#define EMU_EXECUTION_RECORD_H

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "emu/image_reader.h"
#include "emu/run_observer.h"

namespace emu {

// The extent of a function's code.
struct CodeRange {
    uint32_t begin = 0;
    uint32_t end = 0;
};

// Counts of one instruction, or sums over many.
struct ExecutionCounts {
    uint64_t charged = 0;   // runs, those a closed form stands for included
    uint64_t executed = 0;  // runs by the engine
    uint64_t taken = 0;     // runs that branched (conditional branches)
    uint64_t cycles = 0;
};

// One call site to one target.
struct CallRecord {
    uint32_t site = 0;  // the BL or BLX
    uint32_t target = 0;
    uint64_t calls = 0;
    ExecutionCounts inclusive;  // of the calls, from the target's first instruction to the return
};

class ExecutionRecord : public RunObserver {
public:
    // The instructions are read from the image; `functions` (in any order) tell a return that
    // lands elsewhere than the return address from a jump inside the function called.
    ExecutionRecord(const Image &image, std::vector<CodeRange> functions);

    void onReset() override;
    void onBlock(uint32_t address, uint32_t sp) override;
    void onCharge(const Charge &charge) override;
    // Ends the calls still open (main's, the call the run stopped in) as if they returned now.
    void close();

    // Every instruction that ran, by address.
    std::map<uint32_t, ExecutionCounts> instructions() const;
    // By call site, then target.
    std::vector<CallRecord> calls() const;
    // Times a function was entered at its first instruction from outside it (a call, a jump, the
    // reset or an exception): a loop back to its start does not count.
    // Empty for an address no function begins at.
    std::optional<uint64_t> entries(uint32_t function) const;
    const ExecutionCounts &totals() const { return totals_; }

private:
    struct Stretch {
        uint32_t start = 0, end = 0;
        uint32_t last = 0;  // address of the last instruction
        uint32_t instructions = 0;
        enum class Ends : uint8_t { other, call, jump } ends = Ends::other;  // jump: may be a return
        uint64_t times = 0, executed = 0, taken = 0, cycles = 0;
    };
    struct Frame {
        uint32_t site, target, returnTo, sp;
        CodeRange function;  // the target's
        ExecutionCounts at;
    };

    Stretch &stretch(uint32_t start, uint32_t end);
    Stretch makeStretch(uint32_t start, uint32_t end) const;
    uint16_t halfword(uint32_t address) const;
    CodeRange functionOf(uint32_t address) const;
    void push(const Frame &frame);
    void pop();

    const Image &image_;
    std::vector<CodeRange> functions_;  // by begin
    std::vector<Stretch> byStart_;      // flash, by halfword of the start: the usual one per start
    std::map<std::pair<uint32_t, uint32_t>, Stretch> others_;
    ExecutionCounts totals_;
    const Stretch *last_ = nullptr;  // the stretch charged last
    bool blockPending_ = false;      // a block was announced and nothing charged since
    uint32_t pendingAddress_ = 0;
    std::map<uint32_t, uint64_t> entries_;
    std::vector<Frame> frames_;
    std::map<std::pair<uint32_t, uint32_t>, CallRecord> calls_;
    std::map<std::pair<uint32_t, uint32_t>, unsigned> active_;  // a recursive call's cost counts once
};

}  // namespace emu

#endif
