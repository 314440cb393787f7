#include "emu/delay_loop.h"

#include <algorithm>
#include <iterator>

namespace emu {

namespace {

// The loop's halfwords: subs r0, #2; subs r0, #4; nop; bcs .-4; bx lr. The assembler writes the
// NOP as MOV r8, r8 for this core; the hint form costs the same cycle.
constexpr uint16_t kDelayLoop[] = {0x3802, 0x3804, 0x46C0, 0xD2FC, 0x4770};
constexpr size_t kNopAt = 2;
constexpr uint16_t kNopHint = 0xBF00;
// Counts from here to 3 more make one pass of the loop.
constexpr uint32_t kLastPassBase = 2;
static_assert(kDelayLoopBytes == 2 * std::size(kDelayLoop));

// The flags SUBS Rd, Rn, #4 leaves for `in` in Rn.
uint32_t flagsOfSubtractFour(uint32_t in)
{
    const uint32_t out = in - 4u;
    uint32_t flags = out & delay_loop::kFlagN;
    if (out == 0) flags |= 1u << 30;
    if (in >= 4u) flags |= 1u << 29;  // no borrow
    if (((in ^ 4u) & (in ^ out)) >> 31) flags |= 1u << 28;
    return flags;
}

}  // namespace

DelayLoopEffect delayLoopEffect(uint32_t count)
{
    const uint32_t afterFirst = count - 2u;  // wraps below 2, as the SUBS does
    const uint64_t passes = afterFirst / 4 + 1;
    DelayLoopEffect e;
    e.cycles = 4 * passes + 2;        // SUBS; per pass SUBS, NOP, taken BCS; the last BCS falls through; BX
    e.instructions = 3 * passes + 2;  // SUBS, three per pass, BX
    e.r0 = static_cast<uint32_t>(afterFirst - 4 * passes);
    return e;
}

bool isKnownDelayLoop(const std::vector<uint8_t> &code)
{
    if (code.size() != kDelayLoopBytes) return false;
    for (size_t i = 0; i < std::size(kDelayLoop); ++i) {
        const uint16_t h = static_cast<uint16_t>(code[2 * i] | code[2 * i + 1] << 8);
        if (h != kDelayLoop[i] && !(i == kNopAt && h == kNopHint)) return false;
    }
    return true;
}

namespace delay_loop {

Passes allButLastPass(uint32_t r0, bool atHead)
{
    const uint32_t count = r0 + (atHead ? 2u : 0u);
    const uint32_t lastPass = kLastPassBase + ((count - 2u) & 3u);
    const DelayLoopEffect whole = delayLoopEffect(count), last = delayLoopEffect(lastPass);
    Passes p;
    p.cycles = whole.cycles - last.cycles;
    p.instructions = whole.instructions - last.instructions;
    p.passes = p.instructions / kBody;
    p.r0 = lastPass - (atHead ? 2u : 0u);
    return p;
}

uint64_t cyclesToReturn(uint32_t r0, bool atHead)
{
    return delayLoopEffect(r0 + (atHead ? 2u : 0u)).cycles - (atHead ? 1 : 0);
}

Passes passesWithin(uint32_t r0, uint64_t budget)
{
    // Pass k from the head starts 4k cycles on with r0 down by 4k, the flags of the SUBS before it.
    const uint64_t passesLeft = r0 / 4 + 1;  // the last one falls through
    Passes p;
    p.passes = std::min<uint64_t>(budget / kPassCycles, passesLeft - 1);
    p.r0 = r0 - static_cast<uint32_t>(4 * p.passes);
    p.flags = flagsOfSubtractFour(p.r0 + 4u);
    p.cycles = kPassCycles * p.passes;
    p.instructions = kBody * p.passes;
    return p;
}

std::string refusalBeforeRun(const DelayRoutine &routine, const std::vector<uint8_t> &code)
{
    if (routine.end == 0) return "the image has no " + routine.name;
    if (!isKnownDelayLoop(code)) return routine.name + " is not the known 4-cycle loop";
    return "";
}

bool runAgrees(const ProbeRun &run)
{
    const DelayLoopEffect e = delayLoopEffect(kProbeCount);
    return run.clean && run.cycles == e.cycles && run.instructions == e.instructions && run.r0 == e.r0 &&
           (run.xpsr & kFlagsMask) == kFlagN;
}

std::string refusalOfRun(const DelayRoutine &routine)
{
    return "a run of " + routine.name + " disagreed with its closed form";
}

}  // namespace delay_loop

}  // namespace emu
