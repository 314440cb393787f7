#include "platform/sim/uart_model.h"

#include <cmath>

#include "platform/mspm0c110x/regs.h"

namespace simboard {

using namespace mspm0::uart;

// Functional clock sources other than the bus clock, at this family's nominal rates.
constexpr double kLfclkHz = 32768.0;
constexpr double kMfclkHz = 4000000.0;

constexpr uint32_t kClkselWritable = CLKSEL_LFCLK | CLKSEL_MFCLK | CLKSEL_BUSCLK;
constexpr uint32_t kCtl0Writable =
    CTL0_ENABLE | CTL0_RXE | CTL0_TXE | CTL0_MODE_MASK | CTL0_RTSEN | CTL0_CTSEN | CTL0_HSE_MASK | CTL0_FEN;
constexpr uint32_t kCtl0Fields = kCtl0Writable & ~CTL0_ENABLE;  // the configuration beside ENABLE
constexpr uint32_t kLcrhWritable = LCRH_PEN | LCRH_EPS | LCRH_STP2 | LCRH_WLEN_MASK;

// Nothing is ever received: RXDATA reads 0. TXDATA reads 0 as well; a debugger sees there the
// last byte written.
// The part's rule, stated by its register facts: configure with CTL0.ENABLE = 0, so CLKDIV,
// CLKSEL, CTL0's fields beside ENABLE, LCRH, IBRD and FBRD are written while disabled; STAT and
// RXDATA are read only.
// Columns: name, write rule, offset, reset, writable, field, onRead, onWrite, data, onPeek (see
// register_table.h).
// clang-format off
const Register<UartModel> UartModel::kRegisters[] = {
    {"CLKDIV", whileDisabled(true),                         CLKDIV, 0,          CLKDIV_RATIO_MASK, &UartModel::clkdiv_, nullptr,              nullptr},
    {"CLKSEL", whileDisabled(true),                         CLKSEL, 0,          kClkselWritable,   &UartModel::clksel_, nullptr,              nullptr},
    {"CTL0",   fieldsWhileDisabled(kCtl0Fields, true),      CTL0,   CTL0_RESET, kCtl0Writable,     &UartModel::ctl0_,   nullptr,              nullptr},
    {"LCRH",   whileDisabled(true),                         LCRH,   0,          kLcrhWritable,     &UartModel::lcrh_,   nullptr,              &UartModel::latchDivisors},
    {"STAT",   readOnly(true),                              STAT,   0,          0,                 nullptr,             &UartModel::readStat, nullptr},
    {"IBRD",   whileDisabled(true),                         IBRD,   0,          IBRD_MASK,         &UartModel::ibrd_,   nullptr,              nullptr},
    {"FBRD",   whileDisabled(true),                         FBRD,   0,          FBRD_MASK,         &UartModel::fbrd_,   nullptr,              nullptr},
    {"TXDATA", kAnyWrite,                                   TXDATA, 0,          0,                 nullptr,             nullptr,              &UartModel::transmitData,  true, &UartModel::lastTransmitted},
    {"RXDATA", readOnly(true),                              RXDATA, 0,          0,                 nullptr,             nullptr,              nullptr,                   true},
};
// clang-format on

UartModel::UartModel(uint32_t base, Clock &clock, BusCounters &counters)
    : RegisterTableModel(base, true, clock, counters, kRegisters)
{}

bool UartModel::enabled() const { return (ctl0_ & CTL0_ENABLE) != 0; }

UartSettings UartModel::settings() const
{
    UartSettings s;
    // With several select bits set, the bus clock wins, then MFCLK, then LFCLK; clockHz() must
    // keep the same order.
    s.clock = (clksel_ & CLKSEL_BUSCLK)  ? UartClock::busclk
              : (clksel_ & CLKSEL_MFCLK) ? UartClock::mfclk
              : (clksel_ & CLKSEL_LFCLK) ? UartClock::lfclk
                                         : UartClock::none;
    s.clockDivider = (clkdiv_ & CLKDIV_RATIO_MASK) + 1;
    s.enabled = (ctl0_ & CTL0_ENABLE) != 0;
    s.rxEnabled = (ctl0_ & CTL0_RXE) != 0;
    s.txEnabled = (ctl0_ & CTL0_TXE) != 0;
    s.mode = (ctl0_ & CTL0_MODE_MASK) >> 8;
    s.rts = (ctl0_ & CTL0_RTSEN) != 0;
    s.cts = (ctl0_ & CTL0_CTSEN) != 0;
    s.fifo = (ctl0_ & CTL0_FEN) != 0;
    s.wordLength = 5 + ((lcrh_ & LCRH_WLEN_MASK) >> LCRH_WLEN_SHIFT);
    s.parity = !(lcrh_ & LCRH_PEN) ? UartParity::none : (lcrh_ & LCRH_EPS) ? UartParity::even : UartParity::odd;
    s.stopBits = (lcrh_ & LCRH_STP2) ? 2 : 1;
    switch ((ctl0_ & CTL0_HSE_MASK) >> CTL0_HSE_SHIFT) {
    case 1: s.oversampling = 8; break;
    case 2: s.oversampling = 3; break;
    default: s.oversampling = 16; break;  // the reserved encoding included
    }
    s.ibrd = ibrdLatched_;
    s.fbrd = fbrdLatched_;
    // FBRD counts 64ths. IBRD 13 and FBRD 1 give 13.015625; with 16x oversampling that is 208.25
    // clocks per bit, or about 115246 baud at 24 MHz.
    const double divisor = ibrdLatched_ + fbrdLatched_ / 64.0;
    const double hz = clockHz();
    // Without a clock or divisor both rates stay 0, which transmit() takes as a reason to refuse.
    if (hz > 0 && divisor > 0) {
        s.baudRate = hz / (s.oversampling * divisor);
        // Counted in CPU cycles whatever clock feeds the UART, because the timeline runs in them.
        s.bitCycles = clock_.cpuHz() / s.baudRate;
    }
    return s;
}

double UartModel::clockHz() const
{
    double source = 0;
    if (clksel_ & CLKSEL_BUSCLK) source = clock_.cpuHz();  // the bus clock is MCLK
    else if (clksel_ & CLKSEL_MFCLK) source = kMfclkHz;
    else if (clksel_ & CLKSEL_LFCLK) source = kLfclkHz;
    return source / ((clkdiv_ & CLKDIV_RATIO_MASK) + 1);
}

uint32_t UartModel::readStat()
{
    const uint64_t now = clock_.now();
    uint32_t stat = 0;
    // A waiting character shows BUSY with TXFF, one being shifted BUSY with TXFE, and an idle line
    // TXFE alone.
    if (now < lineFreeAt_) stat |= STAT_BUSY;
    stat |= (now >= lastStart_) ? STAT_TXFE : STAT_TXFF;
    return stat;
}

// A line-control write latches the divisors written before it.
void UartModel::latchDivisors(uint32_t, uint32_t)
{
    ibrdLatched_ = ibrd_;
    fbrdLatched_ = fbrd_;
}

void UartModel::unpoweredWrite(uint32_t offset)
{
    if (offset == TXDATA) ++uartCounters_.refused;
}

void UartModel::transmit(uint8_t byte)
{
    const UartSettings s = settings();
    // Refused before the line times or the log change, so a lost character takes no line time.
    if (!s.enabled || !s.txEnabled || s.bitCycles <= 0) {
        ++uartCounters_.refused;
        return;
    }
    const uint64_t now = clock_.now();
    UartChar c;
    c.start = now;
    if (now < lineFreeAt_) {
        ++uartCounters_.overlaps;
        // Rounded up because the line can fall free within a cycle: 10 bits of 208.25 cycles from
        // cycle 1000 end at 3082.5, so the next character starts at 3083.
        c.start = static_cast<uint64_t>(std::ceil(lineFreeAt_));  // waits for the line
    }
    c.bitCycles = s.bitCycles;
    c.byte = byte;
    c.dataBits = static_cast<uint8_t>(s.wordLength);
    c.parity = s.parity;
    c.stopBits = static_cast<uint8_t>(s.stopBits);
    lastStart_ = c.start;
    lineFreeAt_ = c.start + c.bits() * c.bitCycles;
    ++uartCounters_.sent;
    log_.push_back(c);
    // Comes last so that an observer that throws leaves the times, counter and log complete. Its
    // reference points into log_ and lasts only until the log grows or is cleared.
    if (observer_) observer_(log_.back());
}

void UartModel::resetState()
{
    // Clears the state that the register table has no field for; the log, counters and observer
    // survive a reset.
    ibrdLatched_ = fbrdLatched_ = 0;
    lineFreeAt_ = 0;
    lastStart_ = 0;
    lastTx_ = 0;
}

}  // namespace simboard
