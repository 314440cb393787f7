// Common shape of the register models: a register window at a base address and, on GPIOA, UART0
// and SPI0, the keyed power and reset block that gates every other register.
#ifndef PLATFORM_SIM_PERIPHERAL_H
#define PLATFORM_SIM_PERIPHERAL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/sim/clock.h"

namespace simboard {

// Register use the part forbids, as the models find it.
enum class RegisterRule : uint8_t {
    configuredWhileEnabled,  // a configuration register written while its peripheral is enabled
    readOnlyWrite,           // a write to a read-only register, ignored
    unkeyedWrite,            // a key-protected write without its key, ignored
    unpoweredAccess,         // an access to a peripheral that is not powered, ignored (reads 0)
};
constexpr size_t kRegisterRules = 4;
constexpr RegisterRule kRegisterRuleList[kRegisterRules] = {
    RegisterRule::configuredWhileEnabled, RegisterRule::readOnlyWrite, RegisterRule::unkeyedWrite,
    RegisterRule::unpoweredAccess};

// One word each, as a scenario names them: "configured-while-enabled", "read-only-write",
// "unkeyed-write", "unpowered-access".
const char *registerRuleKey(RegisterRule rule);

// One access the part forbids: where, what, when and (where the runner knows it) by which instruction.
struct RegisterUse {
    RegisterRule rule = RegisterRule::configuredWhileEnabled;
    const char *peripheral = "";
    const char *reg = "";  // the register's name
    uint32_t address = 0;
    uint32_t value = 0;  // written, or read
    bool write = true;
    bool confirmed = true;  // the part's register facts state the rule; false: the family's rule alone
    uint64_t cycle = 0;
    std::optional<uint32_t> pc;  // the instruction's address: the emulated core's
    std::string symbol;          // the function there, where the runner knows the image
};

// Bus-level faults and register use the part forbids, counted over all models.
struct BusCounters {
    uint64_t unmodelled = 0;              // accesses no model register claims (also sizes a register refuses)
    uint64_t keyless = 0;                 // key-protected writes without their key, ignored
    uint64_t unpowered = 0;               // accesses to a peripheral that is not powered, ignored (reads 0)
    uint64_t configuredWhileEnabled = 0;  // configuration writes while the peripheral is enabled
    uint64_t readOnlyWrites = 0;          // writes to read-only registers, ignored
    std::array<std::optional<RegisterUse>, kRegisterRules> first;  // by rule: its first instance

    uint64_t count(RegisterRule rule) const;
    uint64_t forbidden() const;  // all four rules
};

// What a snapshot keeps of one model: everything that changes as it runs (registers, FIFOs,
// frames in flight, logs, counters, its power block), none of its wiring.
struct ModelState {
    virtual ~ModelState() = default;
    bool powered = false;
    uint32_t resetCount = 0;
    bool resetSticky = false;
    // What the copy takes in memory, its logs included.
    virtual size_t bytes() const { return sizeof *this; }
};

template <class T>
size_t heapBytes(const T &)
{
    return 0;
}
template <class T>
size_t heapBytes(const std::vector<T> &v)
{
    return v.capacity() * sizeof(T);
}

// A model's fields as its `runFields` ties them, copied.
template <class... T>
struct SavedFields final : ModelState {
    explicit SavedFields(std::tuple<const T &...> tied) : values(tied) {}
    std::tuple<T...> values;
    size_t bytes() const override
    {
        return sizeof *this + std::apply([](const auto &...v) { return (heapBytes(v) + ... + size_t(0)); }, values);
    }
};
template <class... T>
std::unique_ptr<ModelState> saveFields(std::tuple<const T &...> tied)
{
    return std::make_unique<SavedFields<T...>>(tied);
}
// A logic error when `state` is not what saveFields gave for these fields.
template <class... T>
void restoreFields(std::tuple<T &...> tied, const ModelState &state)
{
    tied = dynamic_cast<const SavedFields<T...> &>(state).values;
}

class Peripheral {
public:
    Peripheral(uint32_t base, bool hasPowerBlock, Clock &clock, BusCounters &counters)
        : clock_(clock), counters_(counters), base_(base), hasPowerBlock_(hasPowerBlock)
    {}
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral &) = delete;
    Peripheral &operator=(const Peripheral &) = delete;

    uint32_t base() const { return base_; }
    // Its name in the board's map ("UART0"), for what it finds.
    const char *name() const { return name_; }
    void setName(const char *name) { name_ = name; }

    // What the board clears at power-on and between passes; models that keep logs or own
    // counters override these.
    virtual void clearLog() {}
    virtual void clearCounters() {}

    // Power off (where there is a power block) and every register at its reset value.
    void powerOnReset();

    // A copy of what changes as the model runs, and that copy put back (a state another model
    // saved is a logic error); the wiring (a device, an observer, the board's levels) stays.
    std::unique_ptr<const ModelState> save() const;
    void restore(const ModelState &state);

    // Register access at `offset` from the base, `size` 1, 2 or 4 bytes. Returns false when no
    // register claims it; byte and halfword accesses are claimed only on data registers, where
    // they act on the low bits. Unpowered: claimed, ignored, reads 0 and counted.
    bool read(uint32_t offset, unsigned size, uint32_t &value);
    bool write(uint32_t offset, uint32_t value, unsigned size);
    // What a read would return, without its side effects (a FIFO not popped) and uncounted: a
    // debugger's view. A transmit register shows the last value written to it.
    bool peek(uint32_t offset, unsigned size, uint32_t &value);

    // Power and reset block, decoded; peripherals without one are always powered.
    bool powered() const { return powered_; }
    uint32_t resetCount() const { return resetCount_; }
    bool resetSticky() const { return resetSticky_; }

protected:
    virtual bool claims(uint32_t offset) const = 0;
    // Data registers take byte and halfword accesses as well as words.
    virtual bool isDataRegister(uint32_t /*offset*/) const { return false; }
    virtual uint32_t readRegister(uint32_t offset) = 0;
    // For models whose reads have side effects: the value read without them.
    virtual uint32_t peekRegister(uint32_t offset) { return readRegister(offset); }
    virtual void writeRegister(uint32_t offset, uint32_t value) = 0;
    // What a peripheral reset (and power-on) restores.
    virtual void resetRegisters() = 0;
    // A write the missing power swallowed, for models that count refused data.
    virtual void unpoweredWrite(uint32_t /*offset*/) {}
    // The register's name at `offset`, for what the models find.
    virtual const char *registerName(uint32_t offset) const = 0;
    // The model's own part of save() and restore(); every model states its own.
    virtual std::unique_ptr<ModelState> saveModel() const = 0;
    virtual void restoreModel(const ModelState &state) = 0;

    // Counts a use the part forbids and keeps its first instance.
    void found(RegisterRule rule, uint32_t offset, uint32_t value, bool write, bool confirmed);

    Clock &clock_;
    BusCounters &counters_;

    // PWREN, RSTCTL and STAT of the power and reset block; nullptr elsewhere.
    static const char *powerBlockName(uint32_t offset);

private:
    bool powerBlockRead(uint32_t offset, uint32_t &value) const;
    bool powerBlockWrite(uint32_t offset, uint32_t value);

    uint32_t base_;
    const char *name_ = "";
    bool hasPowerBlock_;
    bool powered_ = false;
    uint32_t resetCount_ = 0;
    bool resetSticky_ = false;
};

}  // namespace simboard

#endif
