// The part's 4-cycle delay loop (SUBS #2; 1: SUBS #4; NOP; BCS 1b; BX LR) in closed form: what a
// call costs and leaves, and the passes a run may charge at once, exactly as running them does.
// The core applies them to the routine it is told is the loop, after a short run agreed.
#ifndef EMU_DELAY_LOOP_H
#define EMU_DELAY_LOOP_H

#include <cstdint>
#include <string>
#include <vector>

#include "emu/image_facts.h"

namespace emu {

// What a call with `count` in r0 costs and leaves.
struct DelayLoopEffect {
    uint64_t cycles = 0;  // from entry to the return: 4 * floor((count - 2) / 4) + 6, count - 2 modulo 2^32
    uint64_t instructions = 0;
    uint32_t r0 = 0;  // after the last SUBS, which borrowed: N set, Z, C and V clear
};
DelayLoopEffect delayLoopEffect(uint32_t count);
// True when `code` (the routine's bytes) is that loop.
bool isKnownDelayLoop(const std::vector<uint8_t> &code);
constexpr uint32_t kDelayLoopBytes = 10;  // the loop's five halfwords

namespace delay_loop {

// Offsets from the routine's entry: the loop's head (SUBS #4) and the end of its passes.
constexpr uint32_t kHead = 2;
constexpr uint32_t kEnd = 8;
constexpr uint32_t kBody = 3;        // instructions of one pass: SUBS, NOP, BCS
constexpr uint32_t kPassCycles = 4;  // SUBS, NOP and the taken BCS
// The count of the short run that checks the closed form: several passes and a remainder.
constexpr uint32_t kProbeCount = 1001;
constexpr uint32_t kFlagsMask = 0xF0000000u;  // N, Z, C, V in the xPSR
constexpr uint32_t kFlagN = 0x80000000u;      // what the loop's last SUBS leaves

// Passes charged at once: how many, their cost, and what they leave.
struct Passes {
    uint64_t passes = 0, cycles = 0, instructions = 0;
    uint32_t r0 = 0;
    uint32_t flags = 0;  // N, Z, C, V as the SUBS before the next pass leaves them (passesWithin)
};

// At the routine's entry (or its head, the first SUBS run: r0 the count less 2): every pass but the
// last, which alone then runs from the count with the same remainder, r0 as it must hold for it.
Passes allButLastPass(uint32_t r0, bool atHead);
// Cycles from the entry (or the head) to the return, r0 as there.
uint64_t cyclesToReturn(uint32_t r0, bool atHead);
// At the head with `r0` there: the passes that fit in `budget` cycles, the last one kept to run.
Passes passesWithin(uint32_t r0, uint64_t budget);

// The check of the closed form: the routine is run once from its entry with kProbeCount in r0,
// returning to its own entry, and the closed form is taken only if the run agrees in everything.
struct ProbeRun {
    bool clean = false;  // back at the entry with no fault, exception or call on the way
    uint64_t cycles = 0, instructions = 0;
    uint32_t r0 = 0, xpsr = 0;
};
// Why the routine (its bytes `code`) is run instead before any check; empty when it is to be checked.
std::string refusalBeforeRun(const DelayRoutine &routine, const std::vector<uint8_t> &code);
bool runAgrees(const ProbeRun &run);
std::string refusalOfRun(const DelayRoutine &routine);

}  // namespace delay_loop

}  // namespace emu

#endif
