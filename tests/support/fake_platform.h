// A recording stand-in for the platform below the firmware: every SPI write and read, UART write
// and busy wait is logged with the virtual cycle time at which it happened; only waits move time.
// SPI reads return a scripted queue of bytes, then the idle byte.
#ifndef TESTS_SUPPORT_FAKE_PLATFORM_H
#define TESTS_SUPPORT_FAKE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "firmware/sonvira/sonvira.h"

namespace fake {

enum class Op { spiWrite, spiRead, uartWrite, delay, boardInit };

// One platform call: the byte written or read, or the cycle count of a wait.
struct Step {
    Op op;
    uint32_t value;
    bool operator==(const Step &other) const { return op == other.op && value == other.value; }
};
std::ostream &operator<<(std::ostream &out, const Step &step);

struct Event {
    Step step;
    uint64_t at;           // virtual cycle time when the call was made
    const void *instance;  // the peripheral instance passed, or nullptr
};

// Thrown out of a platform call once the stop condition holds: the way out of a main that
// never returns.
struct Stopped {};

class Recorder {
public:
    // Forgets every event, scripted byte and stop condition; time back to 0; idle byte 0x00.
    void clear();

    void queueSpiReads(std::initializer_list<uint8_t> bytes);
    void queueSpiReads(const std::vector<uint8_t> &bytes);
    // At the end of every platform call: if `condition` holds, the call throws Stopped (once).
    void stopWhen(std::function<bool(const Recorder &)> condition) { stop_ = std::move(condition); }

    // What a read returns once the queue is empty.
    void setIdleRead(uint8_t value) { idleRead_ = value; }
    std::size_t pendingReads() const { return reads_.size(); }

    const std::vector<Event> &events() const { return events_; }
    std::vector<Step> steps() const;
    std::vector<uint8_t> spiWrites() const { return values(Op::spiWrite); }
    std::vector<uint8_t> uartWrites() const { return values(Op::uartWrite); }
    std::size_t count(Op op) const;
    uint64_t now() const { return now_; }

    // Called by the fake platform operations: log the call, then (after a wait has passed) see
    // whether the stop condition holds.
    void record(Op op, uint32_t value, const void *instance);
    void checkStop();
    uint8_t nextSpiRead();
    void advance(uint32_t cycles) { now_ += cycles; }

private:
    std::vector<uint8_t> values(Op op) const;

    std::vector<Event> events_;
    std::deque<uint8_t> reads_;
    uint8_t idleRead_ = 0x00;
    uint64_t now_ = 0;
    std::function<bool(const Recorder &)> stop_;
};

// The one recorder the fake platform operations write to.
Recorder &recorder();

// Expected-trace builders.
inline Step spiWrite(uint8_t b) { return {Op::spiWrite, b}; }
inline Step spiRead(uint8_t b) { return {Op::spiRead, b}; }
inline Step uartWrite(uint8_t b) { return {Op::uartWrite, b}; }
inline Step wait(uint32_t cycles) { return {Op::delay, cycles}; }
inline Step boardInit() { return {Op::boardInit, 0}; }

// A trace assembled from pieces: frames, waits, reads.
class Trace {
public:
    Trace &then(const Step &step);
    // Each byte written to the SPI and followed by `gap` cycles.
    Trace &frame(std::initializer_list<uint8_t> bytes, uint32_t gap = kByteGapCycles);
    Trace &frame(const std::vector<uint8_t> &bytes, uint32_t gap = kByteGapCycles);
    Trace &wait(uint32_t cycles) { return then(fake::wait(cycles)); }
    // The four discarding reads before an answer, returning what the queue gives.
    Trace &drain(std::initializer_list<uint8_t> bytes);
    // One filler byte per answer byte: write 0xFE, kByteGapCycles, read the byte.
    Trace &answer(const std::vector<uint8_t> &bytes);
    const std::vector<Step> &steps() const { return steps_; }

private:
    std::vector<Step> steps_;
};

}  // namespace fake

#endif
