/*
 * Models an SPI controller whose frames are worked out when they are written and delivered as the
 * virtual clock passes their end. A write to TXDATA reaches transmit(), which checks the decoded
 * settings, has exchange() swap the byte with the device at once, and queues the answer with its
 * start and end cycles. settle() later moves finished answers into the receive FIFO. The table
 * model runs settle() before each register access, so status, reads and writes see a queue brought
 * up to the present cycle. Log entries are tied to queued frames by a running sequence number.
 */
#include "platform/sim/spi_model.h"

#include <cmath>

#include "platform/mspm0c110x/regs.h"

namespace simboard {

using namespace mspm0::spi;

namespace {

// Swaps nibbles, then pairs, then single bits: 0x01 becomes 0x10, 0x40, then 0x80.
uint8_t reversed(uint8_t b)
{
    b = static_cast<uint8_t>((b & 0xF0u) >> 4 | (b & 0x0Fu) << 4);
    b = static_cast<uint8_t>((b & 0xCCu) >> 2 | (b & 0x33u) << 2);
    return static_cast<uint8_t>((b & 0xAAu) >> 1 | (b & 0x55u) << 1);
}

// A byte as a bit sequence on the wire (bit i is the i-th bit sent), and back.
uint8_t toWire(uint8_t b, bool msbFirst) { return msbFirst ? reversed(b) : b; }
// The same operation as toWire, since reversing twice gives the byte back.
uint8_t fromWire(uint8_t w, bool msbFirst) { return msbFirst ? reversed(w) : w; }

// A receiver one bit late sees bits 1..7 and then the line still holding bit 7.
uint8_t lateByOne(uint8_t w) { return static_cast<uint8_t>((w >> 1) | (w & 0x80u)); }

// Bits outside these masks are dropped by the table's store, so they read back as 0.
constexpr uint32_t kCtl0Writable = CTL0_DSS_MASK | CTL0_FRF_MASK | CTL0_SPO | CTL0_SPH | CTL0_CSSEL_MASK;
constexpr uint32_t kCtl1Writable = CTL1_ENABLE | CTL1_LBM | CTL1_CP | CTL1_MSB | CTL1_PREN | CTL1_PES | CTL1_PTEN;
constexpr uint32_t kIflsWritable = IFLS_RXIFLSEL_MASK | IFLS_TXIFLSEL_MASK;

}  // namespace

// TXDATA reads 0; a debugger sees there the last byte written.
// CTL1's CP changes only while disabled and STAT and RXDATA are read only: the part's rules, stated
// by its register facts. CTL0, CLKCTL, CLKDIV, CLKSEL and IFLS written only while disabled is the
// family's rule (configure with ENABLE = 0, as the UART), not confirmed for this part's SPI.
// Columns: name, write rule, offset, reset, writable, field, onRead, onWrite, data, onPeek (see
// register_table.h).
// clang-format off
const Register<SpiModel> SpiModel::kRegisters[] = {
    {"CLKDIV", whileDisabled(false),                CLKDIV, 0,          CLKDIV_RATIO_MASK, &SpiModel::clkdiv_, nullptr,               nullptr},
    {"CLKSEL", whileDisabled(false),                CLKSEL, 0,          CLKSEL_SYSCLK,     &SpiModel::clksel_, nullptr,               nullptr},
    {"CTL0",   whileDisabled(false),                CTL0,   0,          kCtl0Writable,     &SpiModel::ctl0_,   nullptr,               nullptr},
    {"CTL1",   fieldsWhileDisabled(CTL1_CP, true),  CTL1,   CTL1_RESET, kCtl1Writable,     &SpiModel::ctl1_,   nullptr,               &SpiModel::keepRoleWhileRunning},
    {"CLKCTL", whileDisabled(false),                CLKCTL, 0,          CLKCTL_SCR_MASK,   &SpiModel::clkctl_, nullptr,               nullptr},
    {"IFLS",   whileDisabled(false),                IFLS,   IFLS_RESET, kIflsWritable,     &SpiModel::ifls_,   nullptr,               nullptr},
    {"STAT",   readOnly(true),                      STAT,   0,          0,                 nullptr,            &SpiModel::readStat,   nullptr},
    {"RXDATA", readOnly(true),                      RXDATA, 0,          0,                 nullptr,            &SpiModel::readRxData, nullptr,                 true, &SpiModel::peekRxData},
    {"TXDATA", kAnyWrite,                           TXDATA, 0,          0,                 nullptr,            nullptr,               &SpiModel::transmitData, true, &SpiModel::lastTransmitted},
};
// clang-format on

SpiModel::SpiModel(uint32_t base, Clock &clock, BusCounters &counters)
    : RegisterTableModel(base, true, clock, counters, kRegisters)
{
    // One frame shifting plus a full transmit FIFO is the most that can be queued.
    inFlight_.reserve(kFifoDepth + 1);
}

// The table model asks before and after storing a write, so this must follow the live CTL1 value.
bool SpiModel::enabled() const { return (ctl1_ & CTL1_ENABLE) != 0; }

// Decodes the registers afresh on each call. bitCycles and bitRate stay 0 without the bus clock,
// and transmit() takes that 0 as a reason to refuse the byte.
SpiSettings SpiModel::settings() const
{
    SpiSettings s;
    s.busClock = (clksel_ & CLKSEL_SYSCLK) != 0;
    s.clockDivider = (clkdiv_ & CLKDIV_RATIO_MASK) + 1;
    s.controller = (ctl1_ & CTL1_CP) != 0;
    s.frameFormat = (ctl0_ & CTL0_FRF_MASK) >> 5;
    s.polarity = (ctl0_ & CTL0_SPO) != 0;
    s.phase = (ctl0_ & CTL0_SPH) != 0;
    s.dataBits = (ctl0_ & CTL0_DSS_MASK) + 1;
    s.msbFirst = (ctl1_ & CTL1_MSB) != 0;
    s.parity = (ctl1_ & CTL1_PREN) != 0;
    s.parityEven = (ctl1_ & CTL1_PES) != 0;
    s.chipSelect = (ctl0_ & CTL0_CSSEL_MASK) >> 12;
    s.scr = clkctl_ & CLKCTL_SCR_MASK;
    s.rxFifoThreshold = (ifls_ & IFLS_RXIFLSEL_MASK) >> 3;
    s.txFifoThreshold = ifls_ & IFLS_TXIFLSEL_MASK;
    s.enabled = (ctl1_ & CTL1_ENABLE) != 0;
    s.loopback = (ctl1_ & CTL1_LBM) != 0;
    if (s.busClock) {
        // With SCR 3 and a divider of 2, a bit takes 2 * 4 * 2 = 16 cycles.
        s.bitCycles = 2.0 * (s.scr + 1) * s.clockDivider;  // the bus clock is MCLK, the CPU clock
        s.bitRate = clock_.cpuHz() / s.bitCycles;
    }
    return s;
}

unsigned SpiModel::rxFifoCount()
{
    settle();
    return rxCount_;
}

unsigned SpiModel::txFifoCount()
{
    settle();
    const uint64_t now = clock_.now();
    unsigned waiting = 0;
    // A frame starting exactly now is already shifting, so it no longer counts as waiting.
    for (const InFlight &f : inFlight_) waiting += f.start > now ? 1u : 0u;
    return waiting;
}

void SpiModel::clearLog()
{
    // Advances the base before emptying, so sequence numbers keep rising. After 10 entries are
    // cleared, the next frame gets number 10 and sits at index 0.
    logCleared_ += log_.size();
    log_.clear();
}

uint32_t SpiModel::readStat()
{
    // Also settles, so rxCount_ below is current. The frame being shifted is not counted, so TFE
    // and BUSY can be set together.
    const unsigned waiting = txFifoCount();
    uint32_t stat = 0;
    if (waiting == 0) stat |= STAT_TFE;
    if (waiting < kFifoDepth) stat |= STAT_TNF;
    if (rxCount_ == 0) stat |= STAT_RFE;
    if (rxCount_ < kFifoDepth) stat |= STAT_RNF;
    if (clock_.now() < busyUntil_) stat |= STAT_BUSY;
    return stat;
}

uint32_t SpiModel::readRxData()
{
    if (rxCount_ == 0) {
        ++spiCounters_.emptyReads;
        return 0;
    }
    // The FIFO is a ring: rxHead_ is the oldest byte and wraps at kFifoDepth, while settle()
    // appends at rxHead_ + rxCount_.
    const uint8_t b = rx_[rxHead_];
    rxHead_ = (rxHead_ + 1) % kFifoDepth;
    --rxCount_;
    return b;
}

uint32_t SpiModel::peekRxData() { return rxCount_ == 0 ? 0u : rx_[rxHead_]; }

// No role change while the peripheral runs: an enabled SPI written as enabled keeps its role.
void SpiModel::keepRoleWhileRunning(uint32_t, uint32_t previous)
{
    // Runs after the store, so the AND is nonzero only if ENABLE was set before and still is. A
    // write that clears ENABLE may therefore change CP too. The table compares the value as
    // written, so putting CP back here does not hide the finding.
    if (previous & ctl1_ & CTL1_ENABLE) ctl1_ = (ctl1_ & ~CTL1_CP) | (previous & CTL1_CP);
}

void SpiModel::unpoweredWrite(uint32_t offset)
{
    // Other registers written without power carry no data to lose, so they leave this counter
    // alone.
    if (offset == TXDATA) ++spiCounters_.refused;
}

void SpiModel::settle()
{
    const uint64_t now = clock_.now();
    size_t done = 0;
    // Frames are queued in the order they end, so the scan stops at the first unfinished one.
    // After a long delay, one call may deliver several.
    while (done < inFlight_.size() && inFlight_[done].end <= now) {
        const InFlight &f = inFlight_[done++];
        if (rxCount_ == kFifoDepth) {
            ++spiCounters_.rxDropped;
            // A frame logged before the last clearLog() has no entry left to mark; the check also
            // keeps the unsigned subtraction from wrapping.
            if (f.logSeq >= logCleared_) log_[f.logSeq - logCleared_].rxDropped = true;
            continue;
        }
        rx_[(rxHead_ + rxCount_) % kFifoDepth] = f.miso;
        ++rxCount_;
    }
    if (done) inFlight_.erase(inFlight_.begin(), inFlight_.begin() + static_cast<std::ptrdiff_t>(done));
}

void SpiModel::transmit(uint32_t value)
{
    const SpiSettings s = settings();
    // A refused byte leaves no trace but the counter: no log entry, no bus time, and the device
    // does not see it.
    if (!s.enabled || !s.controller || s.bitCycles <= 0) {
        ++spiCounters_.refused;
        return;
    }
    const uint64_t now = clock_.now();
    uint64_t start = now;
    if (now < busyUntil_) {
        // Counts any write made while the bus is busy, including one that is then dropped for a
        // full FIFO.
        ++spiCounters_.overruns;
        if (txFifoCount() >= kFifoDepth) {
            ++spiCounters_.txDropped;
            return;
        }
        // Rounding up keeps a frame from starting before the previous one ends. At 16 cycles per
        // bit, 8-bit bytes written at cycles 1000 and 1010 run 1000 to 1128 and 1128 to 1256.
        start = static_cast<uint64_t>(std::ceil(busyUntil_));  // waits for the frame before it
    }
    const uint8_t mosi = static_cast<uint8_t>(value);
    // The device answers now, though the frame may start later; it is given that start time, and
    // the answer is held until the frame ends. Loopback bypasses the device and its mode check.
    const uint8_t miso = s.loopback ? mosi : exchange(mosi, s, start);
    const unsigned bits = s.dataBits + (s.parity ? 1u : 0u);
    busyUntil_ = start + bits * s.bitCycles;

    SpiTransfer t;
    t.start = start;
    t.bitCycles = s.bitCycles;
    t.mosi = mosi;
    t.miso = miso;
    t.dataBits = static_cast<uint8_t>(s.dataBits);
    t.polarity = s.polarity;
    t.phase = s.phase;
    t.msbFirst = s.msbFirst;
    // Must come before the log entry is added: the log's size at this point is the index that
    // entry will take.
    inFlight_.push_back({start, busyUntil_, miso, logCleared_ + log_.size()});
    log_.push_back(t);
    ++spiCounters_.frames;
}

// Carries the byte through the wire form both ways, so each side reads the same bit sequence in
// its own order. With no device attached, the line's idle level is returned and no mismatch is
// counted.
uint8_t SpiModel::exchange(uint8_t mosi, const SpiSettings &s, uint64_t start)
{
    if (!device_) return floatingHigh_ ? 0xFFu : 0x00u;
    const SpiDeviceMode mode = device_->mode();
    const bool late = s.polarity != mode.clockIdleHigh || s.phase != mode.sampleSecondEdge;
    const bool deviceMsbFirst = !mode.lsbFirst;
    // Counts once per frame, however many settings differ.
    if (late || s.msbFirst != deviceMsbFirst || s.dataBits != 8 || s.parity) ++spiCounters_.modeMismatches;

    // Sent MSB first to an LSB-first device, 0x01 travels as 0x80 and is read as 0x80. In matching
    // LSB-first order but one bit late, 0x80 arrives as 0xC0.
    uint8_t wire = toWire(mosi, s.msbFirst);
    if (late) wire = lateByOne(wire);
    const uint8_t answer = device_->exchange(fromWire(wire, deviceMsbFirst), clock_.secondsAt(start));
    wire = toWire(answer, deviceMsbFirst);
    if (late) wire = lateByOne(wire);
    return fromWire(wire, s.msbFirst);
}

void SpiModel::resetState()
{
    // Frames still in flight are discarded, so their answers do not reach the receive FIFO. The
    // log and counters survive a reset.
    inFlight_.clear();
    // Without this, the first write after a reset would queue behind a frame that no longer
    // exists.
    busyUntil_ = 0;
    // The bytes in rx_ may stay, since a count of 0 makes them unreachable.
    rxHead_ = rxCount_ = 0;
    lastTx_ = 0;
}

}  // namespace simboard
