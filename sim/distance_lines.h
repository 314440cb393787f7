// The distance lines of the firmware's UART output: cutting the byte stream into lines and
// showing a line as a serial terminal would.
#ifndef SIM_DISTANCE_LINES_H
#define SIM_DISTANCE_LINES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr size_t kDistanceLineBytes = 37;

struct TimedByte {
    double seconds = 0;  // when the character's stop bit has left the wire
    uint8_t value = 0;
};

struct DistanceLine {
    std::string bytes;   // exactly 37 bytes, 0x0D 0x0A first
    double seconds = 0;  // when its last character has left the wire
};

// Collects 37-byte lines, each starting at a CR LF pair, from a UART byte stream.
class LineCollector {
public:
    void add(uint8_t value, double seconds);
    const std::vector<DistanceLine> &lines() const { return lines_; }
    // Bytes that belonged to no line (before the first CR LF, or a lone CR).
    size_t strayBytes() const { return stray_; }
    void clear();

private:
    std::vector<DistanceLine> lines_;
    std::string partial_;
    size_t stray_ = 0;
};

// "   1.853 s  P1 Obj1 Distance (m): ·····1.19981": the virtual time, then the line without its
// CR LF, each zero byte shown as a middle dot (U+00B7) and any other control byte as \xNN.
std::string displayLine(const DistanceLine &line);

// The number field of a line: its last seven characters ("1.19981").
std::string numberField(const DistanceLine &line);

}  // namespace sim

#endif
