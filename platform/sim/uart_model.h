// UART0 transmitter: configuration registers, the baud divisors that the line-control write
// latches, and a record of every character put on the line with its virtual timing.
#ifndef PLATFORM_SIM_UART_MODEL_H
#define PLATFORM_SIM_UART_MODEL_H

#include <functional>
#include <vector>

#include "platform/sim/register_table.h"

namespace simboard {

enum class UartParity : uint8_t { none, odd, even };
enum class UartClock : uint8_t { none, lfclk, mfclk, busclk };

// One character on the transmit line: start bit, data bits LSB first, parity, stop bits.
struct UartChar {
    uint64_t start = 0;    // cycle of the start bit's leading edge
    double bitCycles = 0;  // CPU cycles per bit
    uint8_t byte = 0;      // as written; the line carries its low `dataBits` bits
    uint8_t dataBits = 8;
    UartParity parity = UartParity::none;
    uint8_t stopBits = 1;

    unsigned bits() const { return 1u + dataBits + (parity != UartParity::none ? 1u : 0u) + stopBits; }
};

// What the registers configure, decoded.
struct UartSettings {
    UartClock clock = UartClock::none;
    uint32_t clockDivider = 1;  // CLKDIV ratio + 1
    bool enabled = false;
    bool rxEnabled = false;
    bool txEnabled = false;
    uint32_t mode = 0;  // 0 = plain UART
    bool rts = false;
    bool cts = false;
    bool fifo = false;
    uint32_t wordLength = 5;  // data bits
    UartParity parity = UartParity::none;
    uint32_t stopBits = 1;
    uint32_t oversampling = 16;
    uint32_t ibrd = 0;  // divisors in effect: latched by the last LCRH write
    uint32_t fbrd = 0;
    double bitCycles = 0;  // CPU cycles per bit; 0 while the clock or divisor is missing
    double baudRate = 0;
};

struct UartCounters {
    uint64_t sent = 0;      // characters put on the line
    uint64_t overlaps = 0;  // written while the previous character was still on the line
    uint64_t refused = 0;   // written while unpowered, disabled, transmitter off or without a clock
};

class UartModel : public RegisterTableModel<UartModel> {
public:
    using Observer = std::function<void(const UartChar &)>;

    UartModel(uint32_t base, Clock &clock, BusCounters &counters);

    UartSettings settings() const;
    // Divisors as last written, whether or not a line-control write has latched them.
    uint32_t ibrdWritten() const { return ibrd_; }
    uint32_t fbrdWritten() const { return fbrd_; }

    const std::vector<UartChar> &log() const { return log_; }
    void clearLog() override { log_.clear(); }
    const UartCounters &counters() const { return uartCounters_; }
    void clearCounters() override { uartCounters_ = {}; }

    // Called after each character is recorded; a run engine may throw from it to end a run.
    void setObserver(Observer observer) { observer_ = std::move(observer); }

protected:
    bool enabled() const override;
    void resetState() override;
    void unpoweredWrite(uint32_t offset) override;

private:
    // What changes as it runs, for a snapshot: not the observer.
    template <class Self>
    static auto runFields(Self &m)
    {
        return std::tie(m.clkdiv_, m.clksel_, m.ctl0_, m.lcrh_, m.ibrd_, m.fbrd_, m.ibrdLatched_, m.fbrdLatched_, m.lastTx_, m.lineFreeAt_, m.lastStart_, m.log_, m.uartCounters_);
    }
    std::unique_ptr<ModelState> saveModel() const override { return saveFields(runFields(*this)); }
    void restoreModel(const ModelState &state) override { restoreFields(runFields(*this), state); }

    static const Register<UartModel> kRegisters[];

    uint32_t readStat();
    void latchDivisors(uint32_t, uint32_t);
    uint32_t lastTransmitted() { return lastTx_; }
    void transmitData(uint32_t value, uint32_t)
    {
        lastTx_ = value & 0xFFu;
        transmit(static_cast<uint8_t>(value));
    }
    void transmit(uint8_t byte);
    double clockHz() const;

    uint32_t clkdiv_ = 0;
    uint32_t clksel_ = 0;
    uint32_t ctl0_ = 0;
    uint32_t lcrh_ = 0;
    uint32_t ibrd_ = 0;
    uint32_t fbrd_ = 0;
    uint32_t ibrdLatched_ = 0;
    uint32_t fbrdLatched_ = 0;
    uint32_t lastTx_ = 0;
    double lineFreeAt_ = 0;   // cycle at which the last character's stop bit ends
    uint64_t lastStart_ = 0;  // start of the last character; until then it waits to be sent
    std::vector<UartChar> log_;
    UartCounters uartCounters_;
    Observer observer_;
};

}  // namespace simboard

#endif
