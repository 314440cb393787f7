// A test bus under the register layer: a memory block standing in for the peripheral space that
// records every access and every delay in the order they happen.
#ifndef TESTS_PLATFORM_MSPM0C110X_RECORDING_BUS_H
#define TESTS_PLATFORM_MSPM0C110X_RECORDING_BUS_H

#include <cstdint>
#include <ostream>
#include <vector>

namespace recording_bus {

enum class Kind { Read, Write, Delay };

struct Event {
    Kind kind;
    uint32_t address;  // 0 for a delay
    uint32_t value;    // value written or read; cycle count of a delay
    bool operator==(const Event &other) const
    {
        return kind == other.kind && address == other.address && value == other.value;
    }
};

inline Event write(uint32_t address, uint32_t value) { return {Kind::Write, address, value}; }
inline Event delay(uint32_t cycles) { return {Kind::Delay, 0, cycles}; }

std::ostream &operator<<(std::ostream &os, const Event &event);

// Empties the memory block and the log.
void clear();
// Stores a register value without recording it, as if the hardware held it.
void preset(uint32_t address, uint32_t value);
const std::vector<Event> &log();
// The log without the reads: the writes and delays in order.
std::vector<Event> writesAndDelays();

}  // namespace recording_bus

#endif
