/*
 * Marks each SRAM byte written and, where the layout is known, tells writes to statics or stack
 * from stray ones, keeping the lowest stack address beside them.
 */
#include "emu/sram_watch.h"

namespace emu {

void SramWatch::setLayout(const std::optional<SramLayout> &layout)
{
    layoutKnown_ = layout.has_value();
    layout_ = layout.value_or(SramLayout{kSram.base, kSram.base, kSram.base});  // unknown: all of SRAM counts
}

void SramWatch::onWrite(uint32_t address, int size, uint32_t pc)
{
    for (int i = 0; i < size; ++i) {
        const uint32_t a = address + uint32_t(i);
        // Unsigned subtraction also drops addresses below the base: they wrap to huge offsets.
        if (a - kSram.base >= kSram.size) continue;
        marks_.written[a - kSram.base] = 1;
        const bool inStatics = a >= layout_.staticsBegin && a < layout_.staticsEnd;
        const bool inStack = a >= layout_.stackLimit;
        if (!inStatics && !inStack) {
            // Only the first stray byte is located; a stray four-byte write adds four to the
            // count.
            if (marks_.stray.count == 0) {
                marks_.stray.firstAddress = a;
                marks_.stray.firstPc = pc;
            }
            ++marks_.stray.count;
        }
    }
    // Pushes write at the new stack pointer, which a block-start sample can miss.
    if (layoutKnown_ && address >= layout_.staticsEnd && address < marks_.lowestSp) marks_.lowestSp = address;
}

uint32_t SramWatch::bytesWritten() const
{
    uint32_t n = 0;
    // Marks are 0 or 1, so a byte written twice counts once.
    for (uint8_t w : marks_.written) n += w;
    return n;
}

bool SramWatch::written(uint32_t address) const
{
    return kSram.contains(address) && marks_.written[address - kSram.base];
}

}  // namespace emu
