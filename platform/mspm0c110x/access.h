// Helpers shared by the register layer: the base address behind an instance pointer and
// read-modify-write of register fields, both through the register seam of regs.h.
#ifndef PLATFORM_MSPM0C110X_ACCESS_H
#define PLATFORM_MSPM0C110X_ACCESS_H

#include <stdint.h>

#include "platform/mspm0c110x/regs.h"

namespace mspm0 {

// An instance pointer is never dereferenced: its value is the peripheral's base address.
inline uint32_t baseOf(const void *instance) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(instance)); }

// Replaces the bits under `mask` and keeps every other bit of the register.
inline void updateField(uint32_t address, uint32_t mask, uint32_t value)
{
    hw_write32(address, (hw_read32(address) & ~mask) | (value & mask));
}

inline void resetPeripheral(uint32_t base)
{
    hw_write32(base + pwr::RSTCTL, pwr::RSTCTL_KEY | pwr::RSTCTL_RESETSTKYCLR | pwr::RSTCTL_RESETASSERT);
}

inline void powerPeripheral(uint32_t base) { hw_write32(base + pwr::PWREN, pwr::PWREN_KEY | pwr::PWREN_ENABLE); }

}  // namespace mspm0

#endif
