// The board's distance line as it arrives on the serial port, and the pace it comes at.
#ifndef MONITOR_LINE_FORMAT_H
#define MONITOR_LINE_FORMAT_H

#include <cstddef>

#include "firmware/board/board_config.h"
#include "firmware/sonvira/sonvira.h"
#include "sim/distance_lines.h"

namespace monitor {

constexpr size_t kLineBytes = sim::kDistanceLineBytes;  // CR LF, label, five zeros, seven characters
constexpr char kLabel[] = " P1 Obj1 Distance (m): ";    // bytes 2 to 24
constexpr size_t kLabelStart = 2;
constexpr size_t kLabelChars = sizeof kLabel - 1;
constexpr size_t kPadStart = kLabelStart + kLabelChars;  // five zero bytes fill the label field
constexpr size_t kPadBytes = 5;
constexpr size_t kNumberStart = kPadStart + kPadBytes;
constexpr size_t kNumberChars = 7;
static_assert(kNumberStart + kNumberChars == kLineBytes, "the number field ends the line");

constexpr unsigned kBaud = BOARD_UART0_BAUD_RATE;
// One measurement pass, one line: the character waits and the measuring wait (1.742 s); the
// rest of the pass adds 0.03 %.
constexpr double kPassSeconds =
    (kLineBytes * double(kCharGapCycles) + double(kMeasuringWaitCycles)) / double(BOARD_MCLK_HZ);

// What the firmware prints when the chip's reply bytes are all 0xFF or all 0x00.
constexpr char kControllerInHighText[] = "11.2390";
constexpr char kControllerInLowText[] = "0.00000";

}  // namespace monitor

#endif
