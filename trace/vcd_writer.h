// Value Change Dump of the board's lines at bit level, rebuilt from the transfer logs of the SPI,
// UART and GPIO models: what a logic analyzer on the pins would have recorded.
#ifndef TRACE_VCD_WRITER_H
#define TRACE_VCD_WRITER_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/gpio_model.h"
#include "platform/sim/spi_model.h"
#include "platform/sim/uart_model.h"
#include "protocol/timing.h"

namespace trace {

// Everything the trace is made from: the board models' own logs. Each list is in time order.
struct LineLog {
    double cpuHz = protocol::kCpuHz;
    uint64_t endCycle = 0;         // where the run stopped
    bool spiClockIdleHigh = true;  // the clock's rest level before the first transfer
    std::vector<simboard::SpiTransfer> spi;
    std::vector<simboard::UartChar> uart;
    std::vector<simboard::GpioChange> port;  // from the power-on state, all pins floating
};

// The board's pins the trace shows.
struct TracePins {
    int spiClock = protocol::kSpiClockPin;
    int controllerOut = protocol::kControllerOutPin;
    int controllerIn = protocol::kControllerInPin;
    int uartTx = protocol::kUartTxPin;
    std::vector<int> staticOutputs{protocol::kStaticHighPins.begin(), protocol::kStaticHighPins.end()};
};

// A line of the trace as viewers show it: its name (function and pin) and the peripheral it
// belongs to.
struct TraceSignal {
    std::string name;   // "SCLK_PA11"
    std::string group;  // "SPI0", "UART0", "static outputs"
};
// The trace's signals in the order of its header: SPI0 clock, controller-out, controller-in, UART0
// transmit, then the static outputs.
std::vector<TraceSignal> traceSignals(const TracePins &pins = {});

// The latest virtual time the trace's 64-bit nanosecond clock holds, with room to spare.
constexpr double kLatestTraceSeconds = 9.0e9;

// Virtual time in seconds; the trace keeps what lies inside [start, end]; times past
// kLatestTraceSeconds count as never.
struct TimeWindow {
    double start = 0;
    double end = std::numeric_limits<double>::infinity();
};

struct VcdSummary {
    size_t changes = 0;       // value changes written after the initial values
    size_t spiTransfers = 0;  // transfers inside the window
    size_t uartCharacters = 0;
};

// Writes the trace at a 1 ns timescale as the logs come in, so a long run needs no more memory
// than its latest stretch. Only changes are written. A transfer or character is written whole or
// not at all (one the window cuts is left out, so decoders stay aligned); the dump starts at the
// window's start with the lines' levels at that moment.
class VcdStream {
public:
    VcdStream(std::ostream &out, const TimeWindow &window = {}, const TracePins &pins = {});
    ~VcdStream();
    VcdStream(const VcdStream &) = delete;
    VcdStream &operator=(const VcdStream &) = delete;

    // The next stretch of the logs, later than everything added before. The first chunk fixes
    // the CPU clock and the SPI clock's rest level before the first transfer.
    void add(const LineLog &chunk);
    // Ends the trace at `endCycle` (or the window's end, if sooner).
    VcdSummary finish(uint64_t endCycle);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The whole log at once.
VcdSummary writeVcd(std::ostream &out, const LineLog &log, const TimeWindow &window = {}, const TracePins &pins = {});

}  // namespace trace

#endif
