#include "emu/thumb_timing.h"

namespace emu {

namespace {

unsigned bitCount(unsigned v)
{
    unsigned n = 0;
    for (; v; v &= v - 1) ++n;
    return n;
}

}  // namespace

InstructionTiming thumbTiming(uint16_t first, uint16_t second)
{
    InstructionTiming t;
    const unsigned top5 = first >> 11;
    if (top5 >= 0x1D) {
        // 32-bit encodings; ARMv6-M has BL, MSR, MRS and the barriers.
        t.length = 4;
        // One branch per encoding, though several cost the same.
        // NOLINTNEXTLINE(bugprone-branch-clone)
        if ((first & 0xF800) == 0xF000 && (second & 0xD000) == 0xD000) {
            t.cycles = 3;  // BL
        } else if ((first & 0xFFE0) == 0xF380 && (second & 0xD000) == 0x8000) {
            t.cycles = 3;  // MSR
        } else if ((first & 0xFFFF) == 0xF3EF && (second & 0xD000) == 0x8000) {
            t.cycles = 3;  // MRS
        } else if (first == 0xF3BF && (second & 0xFF00) == 0x8F00) {
            t.cycles = 3;  // DSB, DMB, ISB
        } else {
            t.faults = true;
        }
        return t;
    }

    switch (first >> 12) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x3: return t;  // shifts, add/sub register and immediate, MOVS/CMP/ADDS/SUBS imm8
    case 0x4:
        if ((first & 0xFC00) == 0x4000) {  // data processing; MULS is 0100 0011 01
            if ((first & 0xFFC0) == 0x4340) t.cycles = kMultiplyCycles;
            return t;
        }
        if ((first & 0xFC00) == 0x4400) {  // ADD, CMP, MOV on high registers; BX, BLX
            const unsigned op = (first >> 8) & 3;
            const unsigned rd = ((first >> 4) & 0x8) | (first & 7);
            if (op == 3) {     // NOLINT(bugprone-branch-clone): two instruction kinds at one cost
                t.cycles = 2;  // BX, BLX
            } else if (op != 1 && rd == 15) {
                t.cycles = 2;  // ADD or MOV to the PC is a branch
            }
            return t;
        }
        t.cycles = 2;  // LDR literal
        t.accesses = 1;
        return t;
    case 0x5:
    case 0x6:
    case 0x7:
    case 0x8:
    case 0x9:
        t.cycles = 2;  // every load and store
        t.accesses = 1;
        return t;
    case 0xA: return t;  // ADR, ADD Rd, SP, #imm
    case 0xB: {
        const unsigned op = (first >> 8) & 0xF;
        if (op == 0x4 || op == 0x5) {  // PUSH, bit 8 adds LR
            t.cycles = 1 + bitCount(first & 0x1FF);
            t.accesses = bitCount(first & 0x1FF);
        } else if (op == 0xC || op == 0xD) {  // POP, bit 8 adds PC and the refill
            t.cycles = (first & 0x100) ? 3 + bitCount(first & 0x1FF) : 1 + bitCount(first & 0xFF);
            t.accesses = bitCount(first & 0x1FF);
        } else if (op == 0xE) {  // NOLINT(bugprone-branch-clone): BKPT faults as the missing encodings do
            t.faults = true;     // BKPT without a debugger
        } else if (op == 0xF) {
            if (first & 0xF) t.faults = true;  // IT does not exist on this core; hints cost 1, but WFE and WFI 2
            if (first == kWaitForEvent || first == kWaitForInterrupt) t.cycles = 2;
            t.sendsEvent = first == kSendEvent;
        } else if (op == 0x0 || op == 0x2 || op == 0xA) {
            if (op == 0xA && ((first >> 6) & 3) == 2) t.faults = true;  // no REV encoding 10
            // ADD/SUB SP, the extends, REV/REV16/REVSH
        } else if (op == 0x6 && (first & 0xFFEF) == 0xB662) {
            // CPSIE/CPSID i
        } else {
            t.faults = true;  // CBZ/CBNZ and the rest are not ARMv6-M
        }
        return t;
    }
    case 0xC:
        t.cycles = 1 + bitCount(first & 0xFF);  // STM, LDM
        t.accesses = bitCount(first & 0xFF);
        return t;
    case 0xD: {
        const unsigned cond = (first >> 8) & 0xF;
        if (cond >= 0xE) {
            t.faults = true;  // UDF, SVC
        } else {
            t.conditionalBranch = true;
        }
        return t;
    }
    default:
        t.cycles = 2;  // B
        return t;
    }
}

BlockTiming timeBlock(uint32_t start, const uint8_t *code, uint32_t size)
{
    BlockTiming block;
    block.start = start;
    block.size = size;
    block.cyclesBefore.assign((size + 1) / 2, 0);
    uint32_t offset = 0;
    while (offset + 2 <= size) {
        const uint16_t first = uint16_t(code[offset] | code[offset + 1] << 8);
        const uint16_t second = offset + 4 <= size ? uint16_t(code[offset + 2] | code[offset + 3] << 8) : 0;
        const InstructionTiming t = thumbTiming(first, second);
        block.cyclesBefore[offset / 2] = block.cycles;
        if (t.length == 4 && offset / 2 + 1 < block.cyclesBefore.size())
            block.cyclesBefore[offset / 2 + 1] = block.cycles;
        block.cycles += t.faults ? 0 : t.cycles;
        block.accessAt.insert(block.accessAt.end(), t.accesses, uint16_t(offset / 2));
        block.instructions += 1;
        block.endsInConditionalBranch = t.conditionalBranch;
        block.sendsEvent = block.sendsEvent || t.sendsEvent;
        block.faults = block.faults || t.faults;
        offset += t.length;
    }
    return block;
}

}  // namespace emu
