/*
 * Applies the access rules the register models share before a model sees an access. Size and
 * alignment are checked first, then the power and reset block, then whether the model claims the
 * offset, and last whether it is powered. Only an access that passes them all reaches the model's
 * own register functions. The return value tells whether the access was claimed, not whether it
 * had an effect.
 */
#include "platform/sim/peripheral.h"

#include "platform/mspm0c110x/regs.h"

namespace simboard {

void Peripheral::powerOnReset()
{
    // Without a power block nothing could switch the model on later, so it starts powered.
    powered_ = !hasPowerBlock_;
    resetCount_ = 0;
    resetSticky_ = false;
    resetRegisters();
}

// Naturally aligned bytes, halfwords and words.
static bool accepts(uint32_t offset, unsigned size)
{
    return (size == 1 || size == 2 || size == 4) && offset % size == 0;
}

bool Peripheral::read(uint32_t offset, unsigned size, uint32_t &value)
{
    value = 0;
    if (!accepts(offset, size)) return false;
    // Comes before the power check, since PWREN must be reachable while the peripheral is off.
    if (size == 4 && powerBlockRead(offset, value)) return true;
    if (!claims(offset) || (size != 4 && !isDataRegister(offset))) return false;
    if (!powered_) {
        ++counters_.unpowered;
        return true;
    }
    value = readRegister(offset);
    if (size != 4) value &= (size == 1) ? 0xFFu : 0xFFFFu;
    return true;
}

bool Peripheral::peek(uint32_t offset, unsigned size, uint32_t &value)
{
    value = 0;
    if (!accepts(offset, size)) return false;
    if (size == 4 && powerBlockRead(offset, value)) return true;
    if (!claims(offset) || (size != 4 && !isDataRegister(offset))) return false;
    if (!powered_) return true;
    value = peekRegister(offset);
    if (size != 4) value &= (size == 1) ? 0xFFu : 0xFFFFu;
    return true;
}

bool Peripheral::write(uint32_t offset, uint32_t value, unsigned size)
{
    if (!accepts(offset, size)) return false;
    if (size == 4 && powerBlockWrite(offset, value)) return true;
    if (!claims(offset) || (size != 4 && !isDataRegister(offset))) return false;
    // Cut before the model sees it: a byte write of 0x1234 arrives as 0x34.
    if (size != 4) value &= (size == 1) ? 0xFFu : 0xFFFFu;
    if (!powered_) {
        ++counters_.unpowered;
        unpoweredWrite(offset);
        return true;
    }
    writeRegister(offset, value);
    return true;
}

bool Peripheral::powerBlockRead(uint32_t offset, uint32_t &value) const
{
    if (!hasPowerBlock_) return false;
    switch (offset) {
    case mspm0::pwr::PWREN: value = powered_ ? mspm0::pwr::PWREN_ENABLE : 0u; return true;
    case mspm0::pwr::RSTCTL: value = 0; return true;  // write only
    case mspm0::pwr::STAT: value = resetSticky_ ? mspm0::pwr::STAT_RESETSTKY : 0u; return true;
    default: return false;
    }
}

bool Peripheral::powerBlockWrite(uint32_t offset, uint32_t value)
{
    if (!hasPowerBlock_) return false;
    const uint32_t key = value & mspm0::pwr::KEY_MASK;
    switch (offset) {
    case mspm0::pwr::PWREN:
        if (key != mspm0::pwr::PWREN_KEY) {
            // A write without its key still counts as claimed, so the board does not report it as
            // unmodelled as well.
            ++counters_.keyless;
            return true;
        }
        // Only the step from on to off resets; writing enable again leaves the registers alone.
        if (powered_ && !(value & mspm0::pwr::PWREN_ENABLE)) resetRegisters();  // power off loses the state
        powered_ = (value & mspm0::pwr::PWREN_ENABLE) != 0;
        return true;
    case mspm0::pwr::RSTCTL:
        if (key != mspm0::pwr::RSTCTL_KEY) {
            ++counters_.keyless;
            return true;
        }
        // The clear bit is handled before the assert bit, so a write with both leaves the sticky
        // flag set. A reset does not change the power state.
        if (value & mspm0::pwr::RSTCTL_RESETSTKYCLR) resetSticky_ = false;
        if (value & mspm0::pwr::RSTCTL_RESETASSERT) {
            resetRegisters();
            ++resetCount_;
            resetSticky_ = true;
        }
        return true;
    case mspm0::pwr::STAT: return true;  // read only
    default: return false;
    }
}

}  // namespace simboard
