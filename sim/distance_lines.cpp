#include "sim/distance_lines.h"

#include <cstdio>

namespace sim {

void LineCollector::add(uint8_t value, double seconds)
{
    if (partial_.empty()) {
        if (value == 0x0D) partial_.push_back(static_cast<char>(value));
        else ++stray_;
        return;
    }
    if (partial_.size() == 1 && value != 0x0A) {
        // A CR not followed by LF starts no line; the new byte may start one itself.
        ++stray_;
        partial_.clear();
        add(value, seconds);
        return;
    }
    partial_.push_back(static_cast<char>(value));
    if (partial_.size() == kDistanceLineBytes) {
        lines_.push_back(DistanceLine{partial_, seconds});
        partial_.clear();
    }
}

void LineCollector::clear()
{
    lines_.clear();
    partial_.clear();
    stray_ = 0;
}

std::string displayLine(const DistanceLine &line)
{
    char time[32];
    std::snprintf(time, sizeof time, "%8.3f s ", line.seconds);
    std::string out = time;
    size_t first = line.bytes.compare(0, 2, "\r\n") == 0 ? 2 : 0;
    for (size_t i = first; i < line.bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line.bytes[i]);
        if (c == 0x00) {
            out += "\xC2\xB7";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string numberField(const DistanceLine &line)
{
    return line.bytes.size() >= 7 ? line.bytes.substr(line.bytes.size() - 7) : line.bytes;
}

}  // namespace sim
