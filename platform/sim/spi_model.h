// SPI0 as a full-duplex controller: each byte written is shifted out to the attached device at
// the configured bit rate, and the byte shifted in meanwhile reaches the 4-entry receive FIFO
// when the frame ends.
//
// Wire model: the controller sends in its bit order and polarity/phase; the device assembles
// what it sees in its own mode. A bit-order mismatch shows as a bit-reversed byte, a polarity or
// phase mismatch as a receiver sampling one bit late (the line holding its last bit), in both
// directions. Frames other than 8 bits or with parity carry their low 8 bits and count as
// mismatches, since the device speaks plain 8-bit frames.
#ifndef PLATFORM_SIM_SPI_MODEL_H
#define PLATFORM_SIM_SPI_MODEL_H

#include <array>
#include <vector>

#include "platform/sim/register_table.h"
#include "platform/sim/spi_device.h"

namespace simboard {

// One frame on the bus, with the settings it was clocked with.
struct SpiTransfer {
    uint64_t start = 0;    // cycle of the frame's first bit
    double bitCycles = 0;  // CPU cycles per bit: one clock period
    uint8_t mosi = 0;      // as written to TXDATA
    uint8_t miso = 0;      // as the controller assembled it
    uint8_t dataBits = 8;
    bool polarity = false;  // clock idles high
    bool phase = false;     // data sampled on the second edge
    bool msbFirst = false;
    bool rxDropped = false;  // the receive FIFO was full when the frame ended
};

// What the registers configure, decoded.
struct SpiSettings {
    bool busClock = false;      // functional clock from the bus clock (MCLK); nothing else runs it
    uint32_t clockDivider = 1;  // CLKDIV ratio + 1
    bool controller = false;
    uint32_t frameFormat = 0;  // 0 Motorola 3-wire, 1 Motorola 4-wire
    bool polarity = false;
    bool phase = false;
    uint32_t dataBits = 1;  // DSS + 1
    bool msbFirst = false;
    bool parity = false;
    bool parityEven = false;
    uint32_t chipSelect = 0;
    uint32_t scr = 0;
    uint32_t rxFifoThreshold = 0;  // RXIFLSEL field
    uint32_t txFifoThreshold = 0;  // TXIFLSEL field
    bool enabled = false;
    bool loopback = false;
    double bitCycles = 0;  // CPU cycles per bit
    double bitRate = 0;    // bits per second; 0 without a clock
};

struct SpiCounters {
    uint64_t frames = 0;          // frames clocked
    uint64_t overruns = 0;        // written while the previous frame was still shifting
    uint64_t txDropped = 0;       // written with the transmit FIFO full: lost
    uint64_t rxDropped = 0;       // received with the receive FIFO full: the newest is lost
    uint64_t emptyReads = 0;      // RXDATA read with nothing received (reads 0)
    uint64_t refused = 0;         // written while unpowered, disabled, not controller or unclocked
    uint64_t modeMismatches = 0;  // frames whose settings differ from the device's mode
};

class SpiModel : public RegisterTableModel<SpiModel> {
public:
    SpiModel(uint32_t base, Clock &clock, BusCounters &counters);

    // The device behind the bus, or nullptr for none; it is not owned.
    void attach(SpiDevice *device) { device_ = device; }
    SpiDevice *device() const { return device_; }
    // Level of the undriven controller-in line: every byte 0xFF when high, 0x00 when low.
    void setFloatingHigh(bool high) { floatingHigh_ = high; }
    bool floatingHigh() const { return floatingHigh_; }

    SpiSettings settings() const;
    // FIFO fill at the present cycle; the byte being shifted has left the transmit FIFO.
    unsigned rxFifoCount();
    unsigned txFifoCount();

    const std::vector<SpiTransfer> &log() const { return log_; }
    void clearLog() override;
    const SpiCounters &counters() const { return spiCounters_; }
    void clearCounters() override { spiCounters_ = {}; }

protected:
    void beforeAccess() override { settle(); }
    bool enabled() const override;
    void resetState() override;
    void unpoweredWrite(uint32_t offset) override;

private:
    // What changes as it runs, for a snapshot: not the device or the floating level.
    template <class Self>
    static auto runFields(Self &m)
    {
        return std::tie(m.clkdiv_, m.clksel_, m.ctl0_, m.ctl1_, m.clkctl_, m.ifls_, m.lastTx_, m.inFlight_, m.busyUntil_, m.rx_, m.rxHead_, m.rxCount_, m.log_, m.logCleared_, m.spiCounters_);
    }
    std::unique_ptr<ModelState> saveModel() const override { return saveFields(runFields(*this)); }
    void restoreModel(const ModelState &state) override { restoreFields(runFields(*this), state); }

    struct InFlight {
        uint64_t start;
        double end;
        uint8_t miso;
        uint64_t logSeq;  // position in the log counted since power-on
    };

    static const Register<SpiModel> kRegisters[];

    uint32_t readStat();
    uint32_t readRxData();
    uint32_t peekRxData();
    uint32_t lastTransmitted() { return lastTx_; }
    void keepRoleWhileRunning(uint32_t, uint32_t previous);
    void transmitData(uint32_t value, uint32_t)
    {
        lastTx_ = value & 0xFFu;
        transmit(value);
    }
    void settle();
    void transmit(uint32_t value);
    uint8_t exchange(uint8_t mosi, const SpiSettings &s, uint64_t start);

    uint32_t clkdiv_ = 0;
    uint32_t clksel_ = 0;
    uint32_t ctl0_ = 0;
    uint32_t ctl1_ = 0;
    uint32_t clkctl_ = 0;
    uint32_t ifls_ = 0;
    uint32_t lastTx_ = 0;

    std::vector<InFlight> inFlight_;  // frames shifting or waiting in the transmit FIFO, in order
    double busyUntil_ = 0;
    std::array<uint8_t, 4> rx_{};
    unsigned rxHead_ = 0;
    unsigned rxCount_ = 0;

    SpiDevice *device_ = nullptr;
    bool floatingHigh_ = true;
    std::vector<SpiTransfer> log_;
    uint64_t logCleared_ = 0;  // entries dropped by clearLog, so in-flight frames find theirs
    SpiCounters spiCounters_;
};

}  // namespace simboard

#endif
