// The distance lines of the firmware's UART output as the simulated board's line watch collects
// them: each character timed, the stream cut into lines by the protocol's framer.
#ifndef SIM_DISTANCE_LINES_H
#define SIM_DISTANCE_LINES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/line.h"

namespace sim {

struct TimedByte {
    double seconds = 0;  // when the character's stop bit has left the wire
    uint8_t value = 0;
};

// Collects the 37-byte lines of a UART byte stream, each timed by its last character.
class LineCollector {
public:
    void add(uint8_t value, double seconds);
    const std::vector<protocol::DistanceLine> &lines() const { return lines_; }
    // Bytes that belonged to no line so far (a line under way is not counted).
    size_t strayBytes() const { return stray_; }
    // Forgets the lines and the count; the framing of the stream goes on.
    void clear();
    // What it takes in memory, the line it frames aside (at most a line's bytes).
    size_t bytesUsed() const;

private:
    protocol::LineFramer framer_;
    std::vector<protocol::LinePiece> pieces_;
    std::vector<protocol::DistanceLine> lines_;
    size_t stray_ = 0;
};

}  // namespace sim

#endif
