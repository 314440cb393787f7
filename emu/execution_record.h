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

// The copies of functions the compiler inlined into others, as the record counts their calls.
struct InlineLayout {
    struct Copy {
        uint32_t entry = 0;
        CodeRange hull;   // from its lowest instruction to the end of its highest
        int parent = -1;  // the copy it lies in
    };
    std::vector<Copy> copies;                    // parents first
    std::vector<std::pair<uint32_t, int>> code;  // by address: from there on the innermost copy (-1 none)
};

class ExecutionRecord : public RunObserver {
public:
    // The instructions are read from the image; `functions` (in any order) tell a return that
    // lands elsewhere than the return address from a jump inside the function called.
    ExecutionRecord(const Image &image, std::vector<CodeRange> functions, InlineLayout inlined = {});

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
    // By copy of the layout: how often it was called. A call begins where control comes into the
    // copy's code at or after its entry, or comes to its entry again; the caller's code the
    // compiler scheduled among the copy's instructions does not end it, leaving its extent does.
    // Code of the copy below its entry (hoisted out of the caller's loop) is no call.
    const std::vector<uint64_t> &inlinedCalls() const { return inlinedCalls_; }

private:
    struct Stretch {
        uint32_t start = 0, end = 0;
        uint32_t last = 0;  // address of the last instruction
        uint32_t instructions = 0;
        enum class Ends : uint8_t { other, call, jump } ends = Ends::other;  // jump: may be a return
        uint64_t times = 0, executed = 0, taken = 0, cycles = 0;
        bool inlined = false;  // holds inlined code or an entry of a copy
    };
    // The inlined copies under way in one call of a function.
    struct OpenCopies {
        std::vector<int> open;
        int last = -1;  // the innermost copy of the instruction before
        uint32_t lastAddress = 0;
        bool suspended = false;  // a copy is open whose code control is not in: its caller's between
    };
    struct Frame {
        uint32_t site, target, returnTo, sp;
        CodeRange function;  // the target's
        ExecutionCounts at;
        OpenCopies copies;
    };

    Stretch &stretch(uint32_t start, uint32_t end);
    Stretch makeStretch(uint32_t start, uint32_t end) const;
    uint16_t halfword(uint32_t address) const;
    CodeRange functionOf(uint32_t address) const;
    void push(const Frame &frame);
    void pop();
    void followInlined(const Stretch &s);
    void arrive(OpenCopies &state, uint32_t address);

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
    InlineLayout layout_;
    std::vector<int> innermost_;             // flash, by halfword: the innermost copy, -1 none
    std::vector<bool> isEntry_;              // flash, by halfword: some copy's entry
    std::multimap<uint32_t, int> copiesAt_;  // by entry
    std::vector<uint32_t> countFrom_;        // by copy: where a call of it may begin
    std::vector<uint64_t> inlinedCalls_;
    std::vector<int> chain_;  // scratch: the copies at one instruction
    OpenCopies outside_;      // the copies under way outside any call
};

}  // namespace emu

#endif
