// Common shape of the register models: a register window at a base address and, on GPIOA, UART0
// and SPI0, the keyed power and reset block that gates every other register.
#ifndef PLATFORM_SIM_PERIPHERAL_H
#define PLATFORM_SIM_PERIPHERAL_H

#include <cstdint>

#include "platform/sim/clock.h"

namespace simboard {

// Bus-level faults, counted over all models.
struct BusCounters {
    uint64_t unmodelled = 0;  // accesses no model register claims (also sizes a register refuses)
    uint64_t keyless = 0;     // key-protected writes without their key, ignored
    uint64_t unpowered = 0;   // accesses to a peripheral that is not powered, ignored (reads 0)
};

class Peripheral {
public:
    Peripheral(uint32_t base, bool hasPowerBlock, Clock &clock, BusCounters &counters)
        : clock_(clock), counters_(counters), base_(base), hasPowerBlock_(hasPowerBlock)
    {}
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral &) = delete;
    Peripheral &operator=(const Peripheral &) = delete;

    uint32_t base() const { return base_; }

    // What the board clears at power-on and between passes; models that keep logs or own
    // counters override these.
    virtual void clearLog() {}
    virtual void clearCounters() {}

    // Power off (where there is a power block) and every register at its reset value.
    void powerOnReset();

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

    Clock &clock_;
    BusCounters &counters_;

private:
    bool powerBlockRead(uint32_t offset, uint32_t &value) const;
    bool powerBlockWrite(uint32_t offset, uint32_t value);

    uint32_t base_;
    bool hasPowerBlock_;
    bool powered_ = false;
    uint32_t resetCount_ = 0;
    bool resetSticky_ = false;
};

}  // namespace simboard

#endif
