// The trace as a sigrok session (.sr) through libsigrok's srzip output, streamed in chunks as the
// run goes, and the PulseView setup file beside it with the SPI and UART decoders set.
#ifndef TRACE_SR_SESSION_H
#define TRACE_SR_SESSION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "trace/vcd_writer.h"

namespace trace {

// Samples per second of a session by default: the CPU clock, so that every edge lies on a sample.
constexpr uint64_t kDefaultSessionRate = protocol::kCpuHz;
// Bytes of samples held before they go to the session file.
constexpr size_t kSessionChunkBytes = size_t(32) << 20;

// The lines sampled at `samplerate` from the trace's start, one bit each in the order of
// traceSignals ('z' reads 0), written to `path`. A failed write ends the writing: failed() then
// says so, and error() why.
class SrSessionSink : public LineSink {
public:
    SrSessionSink(const std::string &path, uint64_t samplerate, const TracePins &pins = {});
    ~SrSessionSink() override;
    void begin(int64_t ns, const std::vector<char> &levels, double cpuHz) override;
    void change(int64_t ns, int signal, char value) override;
    void end(int64_t ns) override;

    bool failed() const;
    const std::string &error() const;
    uint64_t samples() const;  // written so far

private:
    struct State;
    std::unique_ptr<State> s_;
};

// "dir/NAME.pvs" for "dir/NAME.sr" (any other name: the name with .pvs added), where PulseView
// looks for the setup of a session it opens.
std::string pvsPathFor(const std::string &srPath);

// A PulseView setup (QSettings INI, as PulseView 0.4.2 saves one): the SPI decoder in the board's
// mode and bit order on its three lines, and the UART decoder at the board's settings on its
// transmit line, so that the decoded bytes show on opening.
std::string pvsText(const TracePins &pins = {});

}  // namespace trace

#endif
