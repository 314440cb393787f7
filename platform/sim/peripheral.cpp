/*
 * Gives the peripheral models their common bus behaviour: size and alignment checks, the power and
 * reset registers, the power gate and the record of forbidden uses. An access passes those stages
 * in that order, and only then reaches the derived model's own registers. A false result means
 * that nothing claims the address, while a forbidden access still returns true and is counted
 * under its rule. Saving and restoring wrap the derived model's state with the power and reset
 * fields kept here.
 */
#include "platform/sim/peripheral.h"

#include <stdexcept>
#include <typeinfo>

#include "platform/mspm0c110x/regs.h"

namespace simboard {

const char *registerRuleKey(RegisterRule rule)
{
    switch (rule) {
    case RegisterRule::configuredWhileEnabled: return "configured-while-enabled";
    case RegisterRule::readOnlyWrite: return "read-only-write";
    case RegisterRule::unkeyedWrite: return "unkeyed-write";
    case RegisterRule::unpoweredAccess: return "unpowered-access";
    }
    return "?";
}

uint64_t BusCounters::count(RegisterRule rule) const
{
    switch (rule) {
    case RegisterRule::configuredWhileEnabled: return configuredWhileEnabled;
    case RegisterRule::readOnlyWrite: return readOnlyWrites;
    case RegisterRule::unkeyedWrite: return keyless;
    case RegisterRule::unpoweredAccess: return unpowered;
    }
    return 0;
}

uint64_t BusCounters::forbidden() const { return configuredWhileEnabled + readOnlyWrites + keyless + unpowered; }

// Counts every use but keeps the details of the first one per rule, in the slot indexed by the
// rule's enum value. The instruction address stays unset here because the bus access does not
// carry it; the board fills it in afterwards.
void Peripheral::found(RegisterRule rule, uint32_t offset, uint32_t value, bool write, bool confirmed)
{
    switch (rule) {
    case RegisterRule::configuredWhileEnabled: ++counters_.configuredWhileEnabled; break;
    case RegisterRule::readOnlyWrite: ++counters_.readOnlyWrites; break;
    case RegisterRule::unkeyedWrite: ++counters_.keyless; break;
    case RegisterRule::unpoweredAccess: ++counters_.unpowered; break;
    }
    std::optional<RegisterUse> &first = counters_.first[static_cast<size_t>(rule)];
    if (first) return;
    RegisterUse &use = first.emplace();
    use.rule = rule;
    use.peripheral = name_;
    // The power block's names come first, as a model's registerName() may answer with one name for
    // any offset.
    const char *power = hasPowerBlock_ ? powerBlockName(offset) : nullptr;
    use.reg = power ? power : registerName(offset);
    use.address = base_ + offset;
    use.value = value;
    use.write = write;
    use.confirmed = confirmed;
    use.cycle = clock_.now();
}

const char *Peripheral::powerBlockName(uint32_t offset)
{
    switch (offset) {
    case mspm0::pwr::PWREN: return "PWREN";
    case mspm0::pwr::RSTCTL: return "RSTCTL";
    case mspm0::pwr::STAT: return "STAT";
    default: return nullptr;
    }
}

void Peripheral::powerOnReset()
{
    // A peripheral without a power block counts as powered from the start; it has no PWREN through
    // which it could be switched on later.
    powered_ = !hasPowerBlock_;
    resetCount_ = 0;
    resetSticky_ = false;
    resetRegisters();
}

std::unique_ptr<const ModelState> Peripheral::save() const
{
    std::unique_ptr<ModelState> s = saveModel();
    s->powered = powered_;
    s->resetCount = resetCount_;
    s->resetSticky = resetSticky_;
    return s;
}

void Peripheral::restore(const ModelState &state)
{
    try {
        // The shared fields are assigned only after this succeeds, so a state of the wrong model
        // leaves them unchanged.
        restoreModel(state);
    } catch (const std::bad_cast &) {
        throw std::logic_error(std::string("a saved state of another model restored to ") + name_);
    }
    powered_ = state.powered;
    resetCount_ = state.resetCount;
    resetSticky_ = state.resetSticky;
}

// Naturally aligned bytes, halfwords and words.
static bool accepts(uint32_t offset, unsigned size)
{
    // The size is tested first, which also keeps a size of 0 away from the modulo. Offset 6 passes
    // as a halfword but not as a word, since 6 % 4 is 2.
    return (size == 1 || size == 2 || size == 4) && offset % size == 0;
}

bool Peripheral::read(uint32_t offset, unsigned size, uint32_t &value)
{
    value = 0;
    if (!accepts(offset, size)) return false;
    // Comes before the power check so that PWREN answers while the peripheral is off. Narrower
    // accesses skip the power block and need a data register of the model.
    if (size == 4 && powerBlockRead(offset, value)) return true;
    if (!claims(offset) || (size != 4 && !isDataRegister(offset))) return false;
    if (!powered_) {
        // The part's rule: an unpowered peripheral's registers do not respond.
        found(RegisterRule::unpoweredAccess, offset, 0, false, true);
        // The access counts as claimed and reads 0, so the board does not count it as unmodelled
        // too.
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
    // Reads 0 like read(), but records no forbidden use.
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
    // Trimmed before the power check, so a recorded use shows what the access carried: a byte
    // write of 0x1FF is kept as 0xFF.
    if (size != 4) value &= (size == 1) ? 0xFFu : 0xFFFFu;
    if (!powered_) {
        found(RegisterRule::unpoweredAccess, offset, value, true, true);
        // Only the offset is passed on, so the value written cannot reach the model.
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
            // The part's rule: a write without the register's key is ignored.
            found(RegisterRule::unkeyedWrite, offset, value, true, true);
            return true;
        }
        // Only the step from on to off resets the registers; switching off a peripheral that is
        // already off changes nothing.
        if (powered_ && !(value & mspm0::pwr::PWREN_ENABLE)) resetRegisters();  // power off loses the state
        powered_ = (value & mspm0::pwr::PWREN_ENABLE) != 0;
        return true;
    case mspm0::pwr::RSTCTL:
        if (key != mspm0::pwr::RSTCTL_KEY) {
            found(RegisterRule::unkeyedWrite, offset, value, true, true);
            return true;
        }
        // The clear is handled before the assert, so a write with both bits, as resetPeripheral()
        // makes, ends with the sticky flag set. The reset leaves the power state as it was.
        if (value & mspm0::pwr::RSTCTL_RESETSTKYCLR) resetSticky_ = false;
        if (value & mspm0::pwr::RSTCTL_RESETASSERT) {
            resetRegisters();
            ++resetCount_;
            resetSticky_ = true;
        }
        return true;
    case mspm0::pwr::STAT:
        found(RegisterRule::readOnlyWrite, offset, value, true, true);  // the part's: read only
        return true;
    default: return false;
    }
}

}  // namespace simboard
