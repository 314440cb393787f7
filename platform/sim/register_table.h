// Register models declared as tables: each register states once its name, what the part allows of
// its writes, its offset, reset value, writable bits, where its value lives and what reading or
// writing it does besides.
#ifndef PLATFORM_SIM_REGISTER_TABLE_H
#define PLATFORM_SIM_REGISTER_TABLE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/sim/peripheral.h"

namespace simboard {

// What the part allows of a register's writes; a write it forbids is counted as a finding.
struct WriteRule {
    enum class Kind : uint8_t {
        any,
        readOnly,       // a write is ignored
        whileDisabled,  // a write while the peripheral is enabled is a finding (and still stored)
        // The register holding ENABLE: a write that changes `fields` while the peripheral is enabled
        // and keeps it enabled. Setting ENABLE with them is configuring while disabled.
        fieldsWhileDisabled,
    };
    Kind kind = Kind::any;
    uint32_t fields = 0;
    bool confirmed = true;  // stated by the part's register facts; false: the family's rule alone
};

inline constexpr WriteRule kAnyWrite{};
constexpr WriteRule readOnly(bool confirmed) noexcept { return {WriteRule::Kind::readOnly, 0, confirmed}; }
constexpr WriteRule whileDisabled(bool confirmed) noexcept { return {WriteRule::Kind::whileDisabled, 0, confirmed}; }
constexpr WriteRule fieldsWhileDisabled(uint32_t fields, bool confirmed) noexcept
{
    return {WriteRule::Kind::fieldsWhileDisabled, fields, confirmed};
}

template <class Model>
struct Register {
    const char *name;
    WriteRule rule;
    uint32_t offset;
    uint32_t reset = 0;                     // what `field` holds after a reset
    uint32_t writable = 0;                  // a write stores value & writable in `field`
    uint32_t Model::*field = nullptr;       // none: nothing is stored and it reads 0 unless `onRead`
    uint32_t (Model::*onRead)() = nullptr;  // the value read, with its side effects, in place of `field`
    // After the store: the value as written on the bus and what `field` held before.
    void (Model::*onWrite)(uint32_t value, uint32_t previous) = nullptr;
    bool data = false;  // also takes byte and halfword accesses
    // What a debugger reads in place of `onRead` where that has side effects, or of a register
    // that reads 0.
    uint32_t (Model::*onPeek)() = nullptr;
};

template <class Model>
class RegisterTableModel : public Peripheral {
protected:
    template <size_t N>
    RegisterTableModel(uint32_t base, bool hasPowerBlock, Clock &clock, BusCounters &counters,
                       const Register<Model> (&table)[N])
        : Peripheral(base, hasPowerBlock, clock, counters), table_(table), size_(N)
    {
        for (size_t i = 0; i < N; ++i) {
            const uint32_t word = table[i].offset / 4;
            if (word >= slots_.size()) slots_.resize(word + 1, 0);
            slots_[word] = static_cast<uint8_t>(i + 1);
        }
    }

    // Before every register access, for models whose state moves on with the clock.
    virtual void beforeAccess() {}
    // The peripheral is enabled: the whileDisabled registers may not be written.
    virtual bool enabled() const { return false; }

    const char *registerName(uint32_t offset) const final
    {
        const Register<Model> *r = find(offset);
        return r ? r->name : "?";
    }
    // What a reset restores besides the fields; runs while they still hold their old values.
    virtual void resetState() {}

    bool claims(uint32_t offset) const final { return find(offset) != nullptr; }
    bool isDataRegister(uint32_t offset) const final
    {
        const Register<Model> *r = find(offset);
        return r && r->data;
    }

    uint32_t readRegister(uint32_t offset) final
    {
        const Register<Model> &r = *find(offset);
        Model &m = static_cast<Model &>(*this);
        beforeAccess();
        if (r.onRead) return (m.*r.onRead)();
        return r.field ? m.*r.field : 0u;
    }

    uint32_t peekRegister(uint32_t offset) final
    {
        const Register<Model> &r = *find(offset);
        Model &m = static_cast<Model &>(*this);
        beforeAccess();  // catching up with the clock is no side effect: the next access does it too
        if (r.onPeek) return (m.*r.onPeek)();
        if (r.onRead) return (m.*r.onRead)();
        return r.field ? m.*r.field : 0u;
    }

    void writeRegister(uint32_t offset, uint32_t value) final
    {
        const Register<Model> &r = *find(offset);
        Model &m = static_cast<Model &>(*this);
        beforeAccess();
        if (r.rule.kind == WriteRule::Kind::readOnly) return found(RegisterRule::readOnlyWrite, offset, value, true, r.rule.confirmed);
        const bool wasEnabled = enabled();
        if (r.rule.kind == WriteRule::Kind::whileDisabled && wasEnabled)
            found(RegisterRule::configuredWhileEnabled, offset, value, true, r.rule.confirmed);
        uint32_t previous = 0;
        if (r.field) {
            previous = m.*r.field;
            m.*r.field = value & r.writable;
        }
        if (r.onWrite) (m.*r.onWrite)(value, previous);
        if (r.rule.kind == WriteRule::Kind::fieldsWhileDisabled && wasEnabled && enabled() &&
            ((previous ^ value) & r.rule.fields) != 0)
            found(RegisterRule::configuredWhileEnabled, offset, value, true, r.rule.confirmed);
    }

    void resetRegisters() final
    {
        resetState();
        Model &m = static_cast<Model &>(*this);
        for (size_t i = 0; i < size_; ++i)
            if (table_[i].field) m.*table_[i].field = table_[i].reset;
    }

private:
    const Register<Model> *find(uint32_t offset) const
    {
        if (offset % 4 != 0 || offset / 4 >= slots_.size() || slots_[offset / 4] == 0) return nullptr;
        return &table_[slots_[offset / 4] - 1];
    }

    const Register<Model> *table_;
    size_t size_;
    std::vector<uint8_t> slots_;  // by word offset: table row + 1, 0 for no register
};

}  // namespace simboard

#endif
