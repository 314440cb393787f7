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
// The trace's signals by number, in the order of traceSignals.
enum TraceSignalNumber { kSpiClockSignal, kControllerOutSignal, kControllerInSignal, kUartTxSignal, kFirstStaticSignal };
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

// GTKWave keeps at most 26 named markers (A to Z): the trace keeps as many burst times.
constexpr size_t kMaxBurstMarks = 26;

struct VcdSummary {
    size_t changes = 0;       // value changes written after the initial values
    size_t spiTransfers = 0;  // transfers inside the window
    size_t uartCharacters = 0;
    int64_t startNs = 0;  // the trace's first and last time
    int64_t endNs = 0;
    // The first byte of each burst-and-listen frame inside the window, the first kMaxBurstMarks.
    std::vector<int64_t> burstNs;
};

// What hears the trace's lines as they change, in time order: a VCD, a sigrok session.
class LineSink {
public:
    virtual ~LineSink() = default;
    // Before any change: the levels ('0', '1', 'z') at `ns`, the window's start, and the CPU
    // clock the board's times count.
    virtual void begin(int64_t ns, const std::vector<char> &levels, double cpuHz) = 0;
    // Signal `signal` (in the order of traceSignals) takes `value` at `ns`, never before the last.
    virtual void change(int64_t ns, int signal, char value) = 0;
    // The trace ends at `ns`.
    virtual void end(int64_t ns) = 0;
};

// The trace at 1 ns resolution as the logs come in, so a long run needs no more memory than its
// latest stretch; only changes are given to the sinks. A transfer or character is given whole or
// not at all (one the window cuts is left out, so decoders stay aligned); the trace starts at the
// window's start with the lines' levels at that moment.
class LineStream {
public:
    explicit LineStream(const TimeWindow &window = {}, const TracePins &pins = {});
    ~LineStream();
    LineStream(const LineStream &) = delete;
    LineStream &operator=(const LineStream &) = delete;

    // Before the first chunk.
    void addSink(LineSink &sink);
    // The next stretch of the logs, later than everything added before. The first chunk fixes
    // the CPU clock and the SPI clock's rest level before the first transfer.
    void add(const LineLog &chunk);
    // Ends the trace at `endCycle` (or the window's end, if sooner).
    VcdSummary finish(uint64_t endCycle);
    const TracePins &pins() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The trace as a Value Change Dump at a 1 ns timescale, its signals named by traceSignals.
class VcdSink : public LineSink {
public:
    VcdSink(std::ostream &out, const TracePins &pins = {});
    ~VcdSink() override;
    void begin(int64_t ns, const std::vector<char> &levels, double cpuHz) override;
    void change(int64_t ns, int signal, char value) override;
    void end(int64_t ns) override;
    // What is buffered, to the stream now.
    void flush();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// A line stream with one VCD sink.
class VcdStream {
public:
    VcdStream(std::ostream &out, const TimeWindow &window = {}, const TracePins &pins = {});
    void add(const LineLog &chunk);
    VcdSummary finish(uint64_t endCycle);

private:
    VcdSink sink_;
    LineStream stream_;
};

// The whole log at once.
VcdSummary writeVcd(std::ostream &out, const LineLog &log, const TimeWindow &window = {}, const TracePins &pins = {});

}  // namespace trace

#endif
