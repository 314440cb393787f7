// The part's address space as the emulated board has it: flash, SRAM, the modelled peripheral
// windows and the core's System Control Space, with their bases and sizes, and where the part
// decodes addresses the board models nothing at. The core, the image reader, the debug port and
// the GDB server all read it from here.
#ifndef EMU_MEMORY_MAP_H
#define EMU_MEMORY_MAP_H

#include <cstdint>
#include <vector>

#include "platform/mspm0c110x/regs.h"

namespace emu {

// One region of the address space.
struct MemoryRegion {
    enum class Kind { flash, sram, peripheral, systemControl } kind;
    uint32_t base;
    uint32_t size;
    uint32_t sector;  // flash: the erase unit; 0 elsewhere
    const char *name;

    constexpr uint64_t end() const { return uint64_t(base) + size; }
    // Every byte of [address, address + length) lies inside.
    constexpr bool contains(uint64_t address, uint64_t length = 1) const
    {
        return address >= base && address + length <= end();
    }
};

inline constexpr MemoryRegion kFlash{MemoryRegion::Kind::flash, mspm0::kFlashBase, mspm0::kFlashSize,
                                     mspm0::kFlashSectorSize, "flash"};
inline constexpr MemoryRegion kSram{MemoryRegion::Kind::sram, mspm0::kSramBase, mspm0::kSramSize, 0, "SRAM"};
inline constexpr MemoryRegion kSystemControl{MemoryRegion::Kind::systemControl, mspm0::kSystemControlBase,
                                             mspm0::kSystemControlSize, 0, "the System Control Space"};

// Where the part decodes more than the board models: the peripheral region (the family's other
// peripherals and its boot configuration) and the core's private peripheral bus.
inline constexpr MemoryRegion kPartPeripherals{MemoryRegion::Kind::peripheral, 0x40000000u, 0x20000000u, 0,
                                               "the part's peripheral region"};
inline constexpr MemoryRegion kPrivatePeripheralBus{MemoryRegion::Kind::systemControl, 0xE0000000u, 0x00100000u, 0,
                                                    "the core's private peripheral bus"};

// Flash, SRAM, each modelled peripheral window and the System Control Space, in address order.
const std::vector<MemoryRegion> &memoryMap();
// The region of memoryMap() holding `address`, or null where the board maps nothing.
const MemoryRegion *regionAt(uint64_t address);

}  // namespace emu

#endif
