/*
 * Joins flash, SRAM, the System Control Space and the board's peripheral windows into one table
 * sorted by base, which address lookups scan from the lowest region up, taking the first match.
 */
#include "emu/memory_map.h"

#include <algorithm>

#include "platform/sim/board.h"

namespace emu {

namespace {

std::vector<MemoryRegion> buildMap()
{
    std::vector<MemoryRegion> map = {kFlash, kSram, kSystemControl};
    for (const simboard::PeripheralWindow &w : simboard::kPeripheralMap)
        map.push_back({MemoryRegion::Kind::peripheral, w.base, w.span, 0, w.name});
    std::sort(map.begin(), map.end(), [](const MemoryRegion &a, const MemoryRegion &b) { return a.base < b.base; });
    return map;
}

}  // namespace

const std::vector<MemoryRegion> &memoryMap()
{
    // Built on the first call and not changed afterwards, so pointers from regionAt() stay valid.
    static const std::vector<MemoryRegion> map = buildMap();
    return map;
}

const MemoryRegion *regionAt(uint64_t address)
{
    for (const MemoryRegion &r : memoryMap())
        if (r.contains(address)) return &r;
    return nullptr;
}

}  // namespace emu
