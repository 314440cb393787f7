// Checks of a whole run's trace against the run's own logs, shared by the simulation and the
// emulator tests.
#ifndef TESTS_TRACE_TRACE_CHECKS_H
#define TESTS_TRACE_TRACE_CHECKS_H

#include <string>

#include "trace/vcd_writer.h"

namespace tracetest {

// sigrok's VCD input makes one sample per nanosecond of a 1 ns trace: a few seconds take
// minutes. Downsampling by 100 keeps 5 samples per half SPI clock; compress then shortens every
// idle stretch to 20000 samples (2 ms after downsampling), longer than the 9 low bits of a
// UART character (0.94 ms), so no character is cut. A start-up and two passes decode in well
// under a second.
constexpr int kDownsample = 100;
constexpr int kCompress = 20000;

// The whole trace decodes, with the board's decoder settings, to exactly the bytes of the logs:
// controller-out, controller-in and UART transmit. The file is well formed, data changes only
// while the SPI clock rests high (mode 2), and the static outputs go high once and stay high.
void expectTraceDecodesToLogs(const trace::LineLog &log, const std::string &name);

// Read from the trace around the last result request and the first character after it: the SPI
// clock period, the start-to-start gap of the frame's bytes (the kByteGapCycles wait, plus at most
// `maxOverheadCycles` for the instructions around it) and the UART bit time.
void expectBitTiming(const trace::LineLog &log, const std::string &name, double maxOverheadCycles);

}  // namespace tracetest

#endif
