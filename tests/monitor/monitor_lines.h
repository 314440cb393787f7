// Byte streams of the board for the monitor's tests: distance lines, fragments and paced runs.
#ifndef TESTS_MONITOR_MONITOR_LINES_H
#define TESTS_MONITOR_MONITOR_LINES_H

#include <string>
#include <vector>

#include "monitor/byte_capture.h"
#include "protocol/line.h"

namespace monitortest {

// The 37 bytes the board sends for a number field of seven characters.
inline std::string boardLine(const std::string &number) { return protocol::lineShowing(number); }

// One chunk per line, the n-th arriving at start + n * period.
inline std::vector<monitor::CaptureChunk> pacedLines(const std::vector<std::string> &numbers, double period,
                                                     double start = 1.742)
{
    std::vector<monitor::CaptureChunk> chunks;
    for (size_t i = 0; i < numbers.size(); ++i) chunks.push_back({start + i * period, boardLine(numbers[i])});
    return chunks;
}

}  // namespace monitortest

#endif
