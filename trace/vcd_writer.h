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

namespace trace {

// One SPI frame as the controller shifted it, with the line settings in force for it.
struct SpiTransfer {
    uint64_t startCycle = 0;
    double bitCycles = 24;  // one clock period
    uint8_t mosi = 0;       // the byte written, as the controller put it on the wire
    uint8_t miso = 0;       // the byte the controller assembled from controller-in
    int bits = 8;
    bool clockIdleHigh = true;      // polarity 1
    bool sampleSecondEdge = false;  // phase 1: data changes on the first edge, sampled on the second
    bool lsbFirst = true;
};

enum class Parity { none, even, odd };

// One UART character: start bit, data bits least significant first, parity, stop bits.
struct UartCharacter {
    uint64_t startCycle = 0;
    double bitCycles = 2500;
    uint8_t value = 0;
    int dataBits = 8;
    Parity parity = Parity::none;
    int stopBits = 1;
};

// The GPIO port after a change of its output latch or enables; bit k is PAk.
struct PortChange {
    uint64_t cycle = 0;
    uint32_t dout = 0;
    uint32_t doe = 0;
};

// Everything the trace is made from. Each list is in time order.
struct LineLog {
    double cpuHz = 24e6;
    uint64_t endCycle = 0;         // where the run stopped
    bool spiClockIdleHigh = true;  // the clock's rest level before the first transfer
    std::vector<SpiTransfer> spi;
    std::vector<UartCharacter> uart;
    std::vector<PortChange> port;  // from the power-on state, all pins floating
};

// The board's pins as the trace names them.
struct TracePins {
    int spiClock = 11;
    int controllerOut = 18;
    int controllerIn = 4;
    int uartTx = 27;
    std::vector<int> staticOutputs = {2, 17, 23, 28};
};

// Virtual time in seconds; the trace keeps what lies inside [start, end].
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
