/*
 * Stores one configuration word per pin and decodes it on request into named pad options.
 */
#include "platform/sim/iomux_model.h"

namespace simboard {

using namespace mspm0::iomux;

// Bits the entry stores; the rest read as 0.
constexpr uint32_t kWritable = PF_MASK | PC | PIPD | PIPU | INENA | HYSTEN | HIZ1 | INV;

IomuxModel::IomuxModel(uint32_t base, Clock &clock, BusCounters &counters) : Peripheral(base, false, clock, counters) {}

PinConfig IomuxModel::pin(unsigned n) const
{
    // An entry number out of range yields 0, which decodes as unconnected with hysteresis on.
    const uint32_t v = pincm(n);
    PinConfig p;
    p.function = v & PF_MASK;
    p.connected = (v & PC) != 0;
    p.inputEnabled = (v & INENA) != 0;
    p.pullUp = (v & PIPU) != 0;
    p.pullDown = (v & PIPD) != 0;
    p.hysteresis = (v & HYSTEN) == 0;
    p.openDrain = (v & HIZ1) != 0;
    p.inverted = (v & INV) != 0;
    return p;
}

// Entries count from 1, so offset 0 is unclaimed and offset 4 reaches pincm_[0]; this check keeps
// the accessors below in bounds.
bool IomuxModel::claims(uint32_t offset) const { return offset % 4 == 0 && valid(offset / 4); }

uint32_t IomuxModel::readRegister(uint32_t offset) { return pincm_[offset / 4 - 1]; }

void IomuxModel::writeRegister(uint32_t offset, uint32_t value) { pincm_[offset / 4 - 1] = value & kWritable; }

}  // namespace simboard
