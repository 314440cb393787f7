#include "emu/execution_record.h"

#include <algorithm>
#include <map>
#include <vector>

#include "emu/machine.h"
#include "emu/thumb_timing.h"

namespace emu {

namespace {

bool isCall(uint16_t first, uint16_t second)
{
    // BL takes two halfwords, F000 F801 for one; BLX Rm takes one, so 0x4798 (BLX r3) masks to
    // 0x4780.
    const bool bl = (first & 0xF800) == 0xF000 && (second & 0xD000) == 0xD000;
    const bool blx = (first & 0xFF87) == 0x4780;
    return bl || blx;
}

// BX, POP with the PC, MOV or ADD to the PC: a return, or a jump that looks like one.
bool mayReturn(uint16_t first)
{
    // BX LR is 0x4770, which the mask reduces to 0x4700.
    const bool bx = (first & 0xFF87) == 0x4700;
    const bool popPc = (first & 0xFF00) == 0xBD00;
    // Bit 9, which tells ADD from MOV, is masked out: 0x46F7 (MOV PC, LR) gives 0x4487.
    const bool toPc = (first & 0xFD87) == 0x4487;  // ADD PC, Rm or MOV PC, Rm
    return bx || popPc || toPc;
}

void add(ExecutionCounts &to, const ExecutionCounts &from)
{
    to.charged += from.charged;
    to.executed += from.executed;
    to.taken += from.taken;
    to.cycles += from.cycles;
}

ExecutionCounts since(const ExecutionCounts &now, const ExecutionCounts &then)
{
    return {now.charged - then.charged, now.executed - then.executed, now.taken - then.taken, now.cycles - then.cycles};
}

}  // namespace

ExecutionRecord::ExecutionRecord(const Image &image, std::vector<CodeRange> functions, InlineLayout inlined)
    : image_(image),
      functions_(std::move(functions)),
      byStart_(kFlash.size / 2),
      layout_(std::move(inlined)),
      innermost_(kFlash.size / 2, -1),
      isEntry_(kFlash.size / 2, false),
      inlinedCalls_(layout_.copies.size(), 0)
{
    std::sort(functions_.begin(), functions_.end(),
              [](const CodeRange &a, const CodeRange &b) { return a.begin < b.begin; });
    for (const CodeRange &f : functions_) entries_[f.begin] = 0;
    auto slot = [](uint32_t address) { return size_t(address - kFlash.base) / 2; };
    auto inFlash = [&](uint32_t address) {
        return address >= kFlash.base && slot(address) < innermost_.size();
    };
    for (size_t k = 0; k < layout_.code.size(); ++k) {
        const uint32_t end =
            k + 1 < layout_.code.size() ? layout_.code[k + 1].first : kFlash.base + kFlash.size;
        for (uint32_t at = layout_.code[k].first & ~1u; at < end && inFlash(at); at += 2)
            innermost_[slot(at)] = layout_.code[k].second;
    }
    for (size_t k = 0; k < layout_.copies.size(); ++k) {
        const InlineLayout::Copy &c = layout_.copies[k];
        copiesAt_.emplace(c.entry, static_cast<int>(k));
        if (inFlash(c.entry)) isEntry_[slot(c.entry)] = true;
        // An entry the compiler placed on the caller's instruction before the copy's code.
        countFrom_.push_back(c.entry >= c.hull.begin && c.entry < c.hull.end ? c.entry : c.hull.begin);
    }
}

uint16_t ExecutionRecord::halfword(uint32_t address) const
{
    const auto word = image_.word(address & ~3u);
    if (!word) return 0;
    return static_cast<uint16_t>((address & 2u) ? *word >> 16 : *word & 0xFFFFu);
}

ExecutionRecord::Stretch ExecutionRecord::makeStretch(uint32_t start, uint32_t end) const
{
    Stretch s;
    s.start = start;
    s.end = end;
    s.last = start;
    for (uint32_t at = start; at < end;) {
        const uint16_t first = halfword(at), second = halfword(at + 2);
        const size_t slot = (at - kFlash.base) / 2;
        if (at >= kFlash.base && slot < innermost_.size()) s.inlined |= innermost_[slot] >= 0 || isEntry_[slot];
        s.last = at;
        ++s.instructions;
        if (isCall(first, second)) s.ends = Stretch::Ends::call;
        else if (mayReturn(first)) s.ends = Stretch::Ends::jump;
        else s.ends = Stretch::Ends::other;
        at += thumbTiming(first, second).length;
    }
    return s;
}

ExecutionRecord::Stretch &ExecutionRecord::stretch(uint32_t start, uint32_t end)
{
    const uint32_t slot = (start - kFlash.base) / 2;
    if (slot < byStart_.size()) {
        Stretch &s = byStart_[slot];
        if (s.end == end) return s;
        if (s.end == 0) return s = makeStretch(start, end);
    }
    auto it = others_.find({start, end});
    if (it == others_.end()) it = others_.emplace(std::make_pair(start, end), makeStretch(start, end)).first;
    return it->second;
}

CodeRange ExecutionRecord::functionOf(uint32_t address) const
{
    auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                               [](uint32_t a, const CodeRange &f) { return a < f.begin; });
    while (it != functions_.begin()) {
        --it;
        if (address < it->end) return *it;
        if (it->begin + 0x4000 < address) break;  // no function reaches this far
    }
    // Outside the known functions the address stands for a two-byte function of its own.
    return {address, address + 2};
}

void ExecutionRecord::onReset()
{
    while (!frames_.empty()) pop();
    outside_ = {};
    last_ = nullptr;
    blockPending_ = false;
}

void ExecutionRecord::arrive(OpenCopies &state, uint32_t address)
{
    const size_t slot = (address - kFlash.base) / 2;
    const bool known = address >= kFlash.base && slot < innermost_.size();
    const int copy = known ? innermost_[slot] : -1;
    const int before = state.last;
    const uint32_t from = state.lastAddress;
    state.lastAddress = address;
    if (copy == before && !state.suspended && !(known && isEntry_[slot])) return;
    state.last = copy;
    auto under = [this](int inner, int outer) {
        for (int up = inner; up >= 0; up = layout_.copies[size_t(up)].parent)
            if (up == outer) return true;
        return false;
    };
    // Coming to a copy's entry from outside it, or from its code hoisted below the entry, begins
    // its next call: the one under way is over, with what it holds. A loop of its own coming back
    // to its entry goes on with the call.
    if (known && isEntry_[slot]) {
        for (auto [it, end] = copiesAt_.equal_range(address); it != end; ++it) {
            const int entered = it->second;
            if (under(before, entered) && from >= address) continue;
            state.open.erase(
                std::remove_if(state.open.begin(), state.open.end(), [&](int k) { return under(k, entered); }),
                state.open.end());
        }
    }
    // A copy is left once control is outside its extent.
    state.open.erase(std::remove_if(state.open.begin(), state.open.end(),
                                    [&](int k) {
                                        const CodeRange &h = layout_.copies[size_t(k)].hull;
                                        return !under(copy, k) && (address < h.begin || address >= h.end);
                                    }),
                     state.open.end());
    // Outermost first: a copy's call begins inside its caller's, so code of it that runs before
    // (a constant load hoisted ahead of the caller's call) begins none.
    auto isOpen = [&state](int k) { return std::find(state.open.begin(), state.open.end(), k) != state.open.end(); };
    chain_.clear();
    for (int up = copy; up >= 0; up = layout_.copies[size_t(up)].parent) chain_.push_back(up);
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
        const int parent = layout_.copies[size_t(*it)].parent;
        if (isOpen(*it) || address < countFrom_[size_t(*it)] || (parent >= 0 && !isOpen(parent))) continue;
        state.open.push_back(*it);
        ++inlinedCalls_[size_t(*it)];
    }
    state.suspended = std::any_of(state.open.begin(), state.open.end(), [&](int k) { return !under(copy, k); });
}

void ExecutionRecord::followInlined(const Stretch &s)
{
    OpenCopies &state = frames_.empty() ? outside_ : frames_.back().copies;
    if (!s.inlined && state.open.empty() && state.last < 0) return;  // the usual case: nothing inlined near
    // The runs of one charge beyond the first (a closed form's) are of code no copy holds.
    for (uint32_t at = s.start; at < s.end;) {
        arrive(state, at);
        if (!s.inlined && state.open.empty()) return;
        at += thumbTiming(halfword(at), halfword(at + 2)).length;
    }
}

void ExecutionRecord::onCharge(const Charge &charge)
{
    if (charge.end <= charge.start) return;
    Stretch &s = stretch(charge.start, charge.end);
    s.times += charge.times;
    if (charge.executed) s.executed += charge.times;
    s.taken += charge.taken;
    s.cycles += charge.cycles;
    totals_.charged += charge.times * s.instructions;
    if (charge.executed) totals_.executed += charge.times * s.instructions;
    totals_.taken += charge.taken;
    totals_.cycles += charge.cycles;
    last_ = &s;
    blockPending_ = false;
    if (!layout_.copies.empty()) followInlined(s);
}

void ExecutionRecord::onBlock(uint32_t address, uint32_t sp)
{
    // A block announced again before it ran (a debugger's step stopped in front of it).
    if (blockPending_ && address == pendingAddress_) return;
    blockPending_ = true;
    pendingAddress_ = address;
    const Stretch *before = last_;
    last_ = nullptr;
    if (auto entry = entries_.find(address); entry != entries_.end()) {
        const CodeRange f = functionOf(address);
        if (!before || before->last < f.begin || before->last >= f.end) ++entry->second;
    }
    if (!before) return;
    if (before->ends == Stretch::Ends::call) {
        push({before->last, address, before->end, sp, functionOf(address), totals_, {}});
        return;
    }
    if (before->ends != Stretch::Ends::jump) return;
    // A return brings the stack pointer back to where it was at the call, and lands at the
    // return address or, after a helper that adjusts it, outside the function called.
    while (!frames_.empty()) {
        const Frame &f = frames_.back();
        const bool outside = address < f.function.begin || address >= f.function.end;
        if (sp < f.sp || (address != f.returnTo && !outside)) break;
        pop();
    }
}

void ExecutionRecord::push(const Frame &frame)
{
    frames_.push_back(frame);
    ++active_[{frame.site, frame.target}];
}

void ExecutionRecord::pop()
{
    // Copied, since pop_back destroys the original.
    const Frame f = frames_.back();
    frames_.pop_back();
    const std::pair<uint32_t, uint32_t> key{f.site, f.target};
    CallRecord &call = calls_[key];
    call.site = f.site;
    call.target = f.target;
    ++call.calls;
    // Within a recursion only the outermost call of the pair carries the cost.
    if (--active_[key] == 0) add(call.inclusive, since(totals_, f.at));
}

void ExecutionRecord::close()
{
    while (!frames_.empty()) pop();
}

std::map<uint32_t, ExecutionCounts> ExecutionRecord::instructions() const
{
    std::map<uint32_t, ExecutionCounts> out;
    auto expand = [&](const Stretch &s) {
        if (s.times == 0) return;
        std::vector<ExecutionCounts *> runs;
        uint64_t tableCycles = 0;
        for (uint32_t at = s.start; at < s.end;) {
            const uint16_t h1 = halfword(at), h2 = halfword(at + 2);
            const InstructionTiming t = thumbTiming(h1, h2);
            ExecutionCounts &c = out[at];
            runs.push_back(&c);
            c.charged += s.times;
            c.executed += s.executed;
            // A taken branch costs one cycle beyond the table: 10 runs of a 1-cycle branch, 4 of
            // them taken, make 14.
            const uint64_t cost = (t.faults ? 0 : t.cycles) * s.times + (at == s.last ? s.taken : 0);
            c.cycles += cost;
            tableCycles += cost;
            if (at == s.last) c.taken += s.taken;
            at += t.length;
        }
        // Cycles charged other than by the table (a wait jumped over as a whole): the difference
        // goes to the first instructions, so that the sum stays the clock's.
        if (s.cycles >= tableCycles) {
            // With 30 cycles by the table and 50 charged, the first instruction gets the other 20.
            runs.front()->cycles += s.cycles - tableCycles;
            return;
        }
        uint64_t over = tableCycles - s.cycles;
        for (ExecutionCounts *c : runs) {
            // Taken off from the front and never below zero: 5 too many from costs of 3 and 10
            // leave 0 and 8.
            const uint64_t cut = std::min(over, c->cycles);
            c->cycles -= cut;
            over -= cut;
        }
    };
    for (const Stretch &s : byStart_) expand(s);
    for (const auto &entry : others_) expand(entry.second);
    return out;
}

std::optional<uint64_t> ExecutionRecord::entries(uint32_t function) const
{
    const auto it = entries_.find(function);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::vector<CallRecord> ExecutionRecord::calls() const
{
    std::vector<CallRecord> out;
    out.reserve(calls_.size());
    for (const auto &entry : calls_) out.push_back(entry.second);
    return out;
}

}  // namespace emu
