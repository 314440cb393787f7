/*
 * Rebuilds line levels bit by bit from logged transfers and passes the changes to sinks, one of
 * which writes them as VCD text. For each chunk a source per peripheral expands its log item by
 * item, and the stream merges the sources by time, drops changes that alter nothing and tells
 * every sink the rest. Levels, the time last given and the chip framing live in the stream's
 * state, so a trace may come in many chunks, given in time order. Sinks are added before the first
 * chunk, and finish closes the trace once.
 */
#include "trace/vcd_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "protocol/link.h"

namespace trace {

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

struct Change {
    int64_t ns;
    int signal;
    char value;
    bool silent;  // before the window: moves the levels, writes nothing
};

constexpr int kClock = kSpiClockSignal;
constexpr int kOut = kControllerOutSignal;
constexpr int kIn = kControllerInSignal;
constexpr int kTx = kUartTxSignal;
constexpr int kFirstPort = kFirstStaticSignal;

// Converts cycles to nanoseconds, rounding each absolute time by itself so that errors do not
// build up along a transfer. At 16 MHz a cycle is 62.5 ns, so cycle 3 lies at 188 ns.
class Timebase {
public:
    explicit Timebase(double hz) : nsPerCycle_(1e9 / hz) {}
    int64_t ns(double cycle) const { return std::llround(cycle * nsPerCycle_); }

private:
    double nsPerCycle_;
};

// The k-th bit sent, counted from 0. For 1B in 8 bits, k = 0 gives 0 with the highest bit first
// and 1 with the lowest first.
int wireBit(uint8_t byte, int k, int bits, bool msbFirst) { return (byte >> (msbFirst ? bits - 1 - k : k)) & 1; }

// Bits on the wire: the model carries the low 8 bits of longer frames.
int spiFrameBits(const simboard::SpiTransfer &t) { return t.dataBits < 8 ? t.dataBits : 8; }

char level(int bit) { return bit ? '1' : '0'; }

// Where an item lies against the window [w0, w1]: wholly before, wholly inside, or neither.
enum class Place { before, inside, outside };

// Against a window of 100 to 200, an item from 90 to 100 is before and one from 100 to 200 is
// inside. One from 90 to 110 or from 190 to 210 is neither, and its source skips it whole, so no
// half transfer is drawn.
Place place(int64_t start, int64_t end, int64_t w0, int64_t w1)
{
    if (end <= w0) return Place::before;
    if (start >= w0 && end <= w1) return Place::inside;
    return Place::outside;
}

// One kind of line activity, expanded one item at a time so that memory stays flat.
class Source {
public:
    virtual ~Source() = default;
    const Change *peek()
    {
        // A loop, since a refill may succeed and append nothing, as a port change does when no
        // static outputs are traced. The pointer returned is good until the next peek after a pop,
        // which may empty the batch.
        while (pos_ == batch_.size()) {
            batch_.clear();
            pos_ = 0;
            if (!refill()) return nullptr;
        }
        return &batch_[pos_];
    }
    void pop() { ++pos_; }
    size_t inside = 0;  // items written

protected:
    virtual bool refill() = 0;  // appends the next item's changes in time order; false when done
    // Holds one item's changes at a time; peek() clears it before each refill, so a refill only
    // appends.
    std::vector<Change> batch_;

private:
    size_t pos_ = 0;
};

class SpiSource : public Source {
public:
    SpiSource(const std::vector<simboard::SpiTransfer> &list, const Timebase &tb, int64_t w0, int64_t w1)
        : list_(list), tb_(tb), w0_(w0), w1_(w1)
    {}

protected:
    bool refill() override
    {
        while (next_ < list_.size()) {
            const simboard::SpiTransfer &t = list_[next_++];
            Place p =
                place(tb_.ns(static_cast<double>(t.start)), tb_.ns(t.start + spiFrameBits(t) * t.bitCycles), w0_, w1_);
            // Skipped items are not counted in `inside` and do not move the levels.
            if (p == Place::outside) continue;
            if (p == Place::inside) ++inside;
            expand(t, p == Place::before);
            return true;
        }
        return false;
    }

private:
    // Draws one transfer as clock and data changes. With phase 0, a start at cycle 100 and 8
    // cycles a bit, data is set at 100, the clock goes active at 104 and back to rest at 108. With
    // phase 1 the clock goes active at 100 together with the data and rests from 104.
    void expand(const simboard::SpiTransfer &t, bool silent)
    {
        char rest = level(t.polarity);
        char active = level(!t.polarity);
        double start = static_cast<double>(t.start);
        const int bits = spiFrameBits(t);
        auto put = [&](double cycle, int signal, char value) {
            batch_.push_back({tb_.ns(cycle), signal, value, silent});
        };
        // Puts the clock at this transfer's own rest level, which may differ from the one before
        // if the polarity was changed between them.
        put(start, kClock, rest);
        for (int k = 0; k < bits; ++k) {
            double bitStart = start + k * t.bitCycles;
            double half = bitStart + t.bitCycles / 2;
            if (t.phase) put(bitStart, kClock, active);
            put(bitStart, kOut, level(wireBit(t.mosi, k, bits, t.msbFirst)));
            put(bitStart, kIn, level(wireBit(t.miso, k, bits, t.msbFirst)));
            if (t.phase) {
                put(half, kClock, rest);
            } else {
                put(half, kClock, active);
                // This falls at the next bit's start and is appended before that bit's data, which
                // keeps the batch in time order.
                put(bitStart + t.bitCycles, kClock, rest);
            }
        }
    }

    const std::vector<simboard::SpiTransfer> &list_;
    const Timebase &tb_;
    int64_t w0_, w1_;
    size_t next_ = 0;
};

class UartSource : public Source {
public:
    UartSource(const std::vector<simboard::UartChar> &list, const Timebase &tb, int64_t w0, int64_t w1)
        : list_(list), tb_(tb), w0_(w0), w1_(w1)
    {}

protected:
    bool refill() override
    {
        while (next_ < list_.size()) {
            const simboard::UartChar &c = list_[next_++];
            Place p = place(tb_.ns(static_cast<double>(c.start)), tb_.ns(c.start + c.bits() * c.bitCycles), w0_, w1_);
            if (p == Place::outside) continue;
            if (p == Place::inside) ++inside;
            expand(c, p == Place::before);
            return true;
        }
        return false;
    }

private:
    // Draws one character: a 0 as start bit, the data bits lowest first, the parity bit if there
    // is one, then the stop bits at 1.
    void expand(const simboard::UartChar &c, bool silent)
    {
        double start = static_cast<double>(c.start);
        int bit = 0;
        auto put = [&](int value) {
            // Each call moves on by one bit time, so the order of the calls below is the order on
            // the wire.
            batch_.push_back({tb_.ns(start + bit++ * c.bitCycles), kTx, level(value), silent});
        };
        put(0);
        int ones = 0;
        for (int k = 0; k < c.dataBits; ++k) {
            int b = (c.byte >> k) & 1;
            ones += b;
            put(b);
        }
        // The byte 07 has three ones: even parity sends 1 to make them four, odd parity sends 0.
        if (c.parity != simboard::UartParity::none)
            put(c.parity == simboard::UartParity::even ? ones & 1 : !(ones & 1));
        for (int k = 0; k < c.stopBits; ++k) put(1);
    }

    const std::vector<simboard::UartChar> &list_;
    const Timebase &tb_;
    int64_t w0_, w1_;
    size_t next_ = 0;
};

// A pin whose output enable bit is clear reads z, whatever its data bit holds.
char pinLevel(const simboard::GpioChange &p, int pin)
{
    if (!((p.doe >> pin) & 1)) return 'z';
    return level(static_cast<int>((p.dout >> pin) & 1u));
}

class PortSource : public Source {
public:
    PortSource(const std::vector<simboard::GpioChange> &list, const std::vector<int> &pins, const Timebase &tb,
               int64_t w0, int64_t w1)
        : list_(list), pins_(pins), tb_(tb), w0_(w0), w1_(w1)
    {}

protected:
    bool refill() override
    {
        while (next_ < list_.size()) {
            const simboard::GpioChange &p = list_[next_++];
            int64_t ns = tb_.ns(static_cast<double>(p.cycle));
            // A port change is a moment, not a span, so it needs no place(): past the window it is
            // skipped, before the window it is silent, and exactly at either bound it is written.
            if (ns > w1_) continue;
            // Gives the level of every traced pin, changed or not; apply() drops those that stayed
            // as they were.
            for (size_t i = 0; i < pins_.size(); ++i)
                batch_.push_back({ns, kFirstPort + static_cast<int>(i), pinLevel(p, pins_[i]), ns < w0_});
            return true;
        }
        return false;
    }

private:
    const std::vector<simboard::GpioChange> &list_;
    const std::vector<int> &pins_;
    const Timebase &tb_;
    int64_t w0_, w1_;
    size_t next_ = 0;
};

std::string rateText(double perSecond)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", perSecond);
    return buf;
}

// Identifier codes of VCD: printable characters from '!'.
std::string idCode(int signal) { return std::string(1, static_cast<char>('!' + signal)); }

// Gathers the text in memory and writes it to the stream in pieces of a little over 64 KiB, as one
// change is only a few bytes. The stream must outlive it, since the destructor writes what is
// left.
class Output {
public:
    explicit Output(std::ostream &out) : out_(out) {}
    ~Output() { flush(); }
    void put(const char *s, size_t n)
    {
        buf_.append(s, n);
        if (buf_.size() > (1u << 16)) flush();
    }
    void put(const std::string &s) { put(s.data(), s.size()); }
    void time(int64_t ns)
    {
        char tmp[24];
        tmp[0] = '#';
        // A 64-bit number takes at most 20 characters, so the line break after it still fits.
        auto r = std::to_chars(tmp + 1, tmp + sizeof tmp - 1, ns);
        *r.ptr++ = '\n';
        put(tmp, static_cast<size_t>(r.ptr - tmp));
    }
    void value(int signal, char v)
    {
        // The identifier must be the one idCode() declares: signal 4, the first static output, is
        // '%' in both.
        char tmp[4] = {v, static_cast<char>('!' + signal), '\n'};
        put(tmp, 3);
    }
    void flush()
    {
        out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
        buf_.clear();
    }

private:
    std::ostream &out_;
    std::string buf_;
};

// A window bound in nanoseconds; beyond the clock's range it is never reached.
int64_t windowNs(double seconds) { return seconds >= kLatestTraceSeconds ? kNever : std::llround(seconds * 1e9); }

}  // namespace

std::vector<TraceSignal> traceSignals(const TracePins &pins)
{
    using namespace protocol;
    // The order is the signals' numbering: levels, changes, session channels and VCD identifiers
    // all use these positions. A signal moved here must move in the index constants too.
    std::vector<TraceSignal> signals = {{signalName(kSpiClockFunction, pins.spiClock), "SPI0"},
                                        {signalName(kControllerOutFunction, pins.controllerOut), "SPI0"},
                                        {signalName(kControllerInFunction, pins.controllerIn), "SPI0"},
                                        {signalName(kUartTxFunction, pins.uartTx), "UART0"}};
    for (int pin : pins.staticOutputs) signals.push_back({signalName(kStaticHighFunction, pin), "static outputs"});
    return signals;
}

// What has to last from one chunk to the next. The window's bounds are kept in nanoseconds, the
// unit the sinks are given.
struct LineStream::State {
    State(const TimeWindow &window, const TracePins &p) : pins(p), w0(windowNs(window.start)), w1(windowNs(window.end))
    {}

    TracePins pins;
    int64_t w0, w1;
    std::vector<LineSink *> sinks;
    bool started = false;  // the first chunk has fixed the clock
    bool begun = false;    // the sinks have the levels at the window's start
    bool finished = false;
    double cpuHz = protocol::kCpuHz;
    std::vector<char> levels;  // present level of every signal
    int64_t now = 0;           // last time given
    protocol::FrameParser frames;
    VcdSummary summary;

    // Takes the clock rate and the resting levels from the first chunk alone. UART transmit rests
    // high, and static outputs read z until the first port change.
    void start(const LineLog &chunk)
    {
        started = true;
        cpuHz = chunk.cpuHz;
        // Until the first transfer the SPI lines rest: clock at its configured rest level.
        levels.assign(kFirstPort + pins.staticOutputs.size(), 'z');
        levels[kClock] = level(chunk.spiClockIdleHigh);
        levels[kOut] = levels[kIn] = '0';
        levels[kTx] = '1';
    }

    // Put off until the first change inside the window, or until finish(), so that the levels
    // handed to the sinks already hold what happened before the window.
    void begin()
    {
        begun = true;
        for (LineSink *sink : sinks) sink->begin(w0, levels, cpuHz);
        now = w0;
    }

    // Takes the merged changes one by one. A silent one only moves the level; of the others, those
    // that alter a level are passed on and counted.
    void apply(const Change &c)
    {
        if (c.silent) {
            levels[c.signal] = c.value;
            return;
        }
        if (!begun) begin();
        if (levels[c.signal] == c.value) return;
        levels[c.signal] = c.value;
        now = std::max(c.ns, now);  // overlapping transfers must not run time backwards
        for (LineSink *sink : sinks) sink->change(now, c.signal, c.value);
        ++summary.changes;
    }

    // Controller-out framed as the chip frames it, for the burst-and-listen frames' times.
    void frame(const std::vector<simboard::SpiTransfer> &spi, const Timebase &tb)
    {
        // Every transfer is framed, also those before the window, so that the parser is in step
        // when the window opens. Its state lasts between chunks, so a frame split over two is
        // still found.
        for (const simboard::SpiTransfer &t : spi) {
            const double seconds = static_cast<double>(t.start) / cpuHz;
            // Lets the parser give up on a frame left waiting too long before this byte is added.
            frames.expire(seconds);
            protocol::Frame ended;
            if (frames.add(static_cast<uint8_t>(t.mosi), seconds, 0, ended) != protocol::FrameParser::Took::ended)
                continue;
            if (ended.code != protocol::P1BL || summary.burstNs.size() >= kMaxBurstMarks) continue;
            // Goes back through cycles, to be rounded as the drawn changes are, so that a mark
            // lies on its frame's first bit.
            const int64_t ns = tb.ns(ended.firstByteSeconds * cpuHz);
            if (ns >= w0 && ns <= w1) summary.burstNs.push_back(ns);
        }
    }
};

LineStream::LineStream(const TimeWindow &window, const TracePins &pins) : s_(std::make_unique<State>(window, pins)) {}

// Defined here, where State is complete, as the unique_ptr needs that to delete it.
LineStream::~LineStream() = default;

void LineStream::addSink(LineSink &sink) { s_->sinks.push_back(&sink); }

const TracePins &LineStream::pins() const { return s_->pins; }

// Merges the chunk's three sources into one run of changes in time order. After finish() a chunk
// is ignored.
void LineStream::add(const LineLog &chunk)
{
    if (s_->finished) return;
    if (!s_->started) s_->start(chunk);
    Timebase tb(s_->cpuHz);
    SpiSource spi(chunk.spi, tb, s_->w0, s_->w1);
    UartSource uart(chunk.uart, tb, s_->w0, s_->w1);
    PortSource port(chunk.port, s_->pins.staticOutputs, tb, s_->w0, s_->w1);
    Source *sources[] = {&port, &spi, &uart};
    for (;;) {
        Source *best = nullptr;
        for (Source *src : sources) {
            // On equal times the source listed first wins, as only an earlier change replaces the
            // best so far: a port change at 500 ns goes out before an SPI change at 500 ns.
            const Change *c = src->peek();
            if (c && (!best || c->ns < best->peek()->ns)) best = src;
        }
        if (!best) break;
        // Applied before the pop, while peek() still points at this change.
        s_->apply(*best->peek());
        best->pop();
    }
    s_->frame(chunk.spi, tb);
    // Only items wholly inside the window are counted; those that just moved the levels are not.
    s_->summary.spiTransfers += spi.inside;
    s_->summary.uartCharacters += uart.inside;
}

// Works without any chunk or change too: the sinks still get a begin with the resting levels, then
// the end. A second call returns the same summary and does not end the sinks again.
VcdSummary LineStream::finish(uint64_t endCycle)
{
    State &s = *s_;
    if (s.finished) return s.summary;
    if (!s.started) s.start(LineLog{});
    if (!s.begun) s.begin();
    // Never earlier than the last time given: with a window from 500 ns and a board stopped at 300
    // ns, the trace ends at 500 ns. A bounded window then cuts it: a board stopped at 1000 ns in a
    // window up to 800 ns ends at 800 ns.
    int64_t end = std::max(s.now, Timebase(s.cpuHz).ns(static_cast<double>(endCycle)));
    if (s.w1 != kNever) end = std::min(end, s.w1);
    for (LineSink *sink : s.sinks) sink->end(end);
    s.finished = true;
    s.summary.startNs = s.w0;
    s.summary.endNs = end;
    return s.summary;
}

struct VcdSink::State {
    State(std::ostream &o, const TracePins &p) : out(o), pins(p) {}
    Output out;
    TracePins pins;
    int64_t now = 0;
};

VcdSink::VcdSink(std::ostream &out, const TracePins &pins) : s_(std::make_unique<State>(out, pins)) {}

VcdSink::~VcdSink() = default;

// Writes the declarations, then the starting levels. The identifiers come from this sink's pins
// and the levels from the stream, so both must have been given the same pins.
void VcdSink::begin(int64_t ns, const std::vector<char> &levels, double cpuHz)
{
    State &s = *s_;
    const TracePins &pins = s.pins;
    std::string statics;
    for (int pin : pins.staticOutputs) statics += " " + protocol::pinName(pin);
    s.out.put("$version ranvale line trace $end\n$comment\n  " + protocol::pinName(pins.spiClock) + " SPI0 clock, " +
              protocol::pinName(pins.controllerOut) + " SPI0 controller-out, " + protocol::pinName(pins.controllerIn) +
              " SPI0 controller-in, " + protocol::pinName(pins.uartTx) + " UART0 transmit;" + statics +
              " static outputs.\n  Rebuilt at bit level from the board's transfer logs, in virtual time of a " +
              rateText(cpuHz) + " Hz CPU clock; z: not driven.\n$end\n");
    s.out.put("$timescale 1 ns $end\n$scope module board $end\n");
    const std::vector<TraceSignal> signals = traceSignals(pins);
    for (size_t i = 0; i < signals.size(); ++i)
        s.out.put("$var wire 1 " + idCode(static_cast<int>(i)) + " " + signals[i].name + " $end\n");
    s.out.put("$upscope $end\n$enddefinitions $end\n");
    s.out.time(ns);
    s.out.put("$dumpvars\n");
    for (size_t i = 0; i < levels.size(); ++i) s.out.value(static_cast<int>(i), levels[i]);
    s.out.put("$end\n");
    // Remembers the time already written, so that a change at the window's very start gets no
    // second time line.
    s.now = ns;
}

void VcdSink::change(int64_t ns, int signal, char value)
{
    State &s = *s_;
    // One time line serves all changes at the same moment.
    if (ns != s.now) {
        s.out.time(ns);
        s.now = ns;
    }
    s.out.value(signal, value);
}

void VcdSink::end(int64_t ns)
{
    State &s = *s_;
    // A bare time line after the last change, so that a viewer shows the quiet stretch up to the
    // trace's end.
    if (ns > s.now) s.out.time(ns);
    s.out.flush();
}

void VcdSink::flush() { s_->out.flush(); }

VcdStream::VcdStream(std::ostream &out, const TimeWindow &window, const TracePins &pins)
    : sink_(out, pins), stream_(window, pins)
{
    // The stream keeps a pointer to the sink, so the two must stay together for as long as chunks
    // come.
    stream_.addSink(sink_);
}

void VcdStream::add(const LineLog &chunk) { stream_.add(chunk); }

VcdSummary VcdStream::finish(uint64_t endCycle) { return stream_.finish(endCycle); }

// The whole log goes in as a single chunk, and its end cycle closes the trace; finish() also
// flushes the text to `out`.
VcdSummary writeVcd(std::ostream &out, const LineLog &log, const TimeWindow &window, const TracePins &pins)
{
    VcdStream stream(out, window, pins);
    stream.add(log);
    return stream.finish(log.endCycle);
}

}  // namespace trace
