#include "trace/vcd_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace trace {

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

struct Change {
    int64_t ns;
    int signal;
    char value;
};

// Signal numbers in the order of the header.
enum Signal { kClock, kOut, kIn, kTx, kFirstPort };

class Timebase {
public:
    explicit Timebase(double hz) : nsPerCycle_(1e9 / hz) {}
    int64_t ns(double cycle) const { return std::llround(cycle * nsPerCycle_); }

private:
    double nsPerCycle_;
};

int wireBit(uint8_t byte, int k, int bits, bool lsbFirst) { return (byte >> (lsbFirst ? k : bits - 1 - k)) & 1; }

char level(int bit) { return bit ? '1' : '0'; }

int64_t spiStart(const Timebase &tb, const SpiTransfer &t) { return tb.ns(static_cast<double>(t.startCycle)); }
int64_t spiEnd(const Timebase &tb, const SpiTransfer &t) { return tb.ns(t.startCycle + t.bits * t.bitCycles); }

int uartFrameBits(const UartCharacter &c) { return 1 + c.dataBits + (c.parity == Parity::none ? 0 : 1) + c.stopBits; }
int64_t uartStart(const Timebase &tb, const UartCharacter &c) { return tb.ns(static_cast<double>(c.startCycle)); }
int64_t uartEnd(const Timebase &tb, const UartCharacter &c) { return tb.ns(c.startCycle + uartFrameBits(c) * c.bitCycles); }

// One kind of line activity, expanded one transfer at a time so that memory stays flat.
class Source {
public:
    virtual ~Source() = default;
    const Change *peek() {
        while (pos_ == batch_.size()) {
            batch_.clear();
            pos_ = 0;
            if (!refill()) return nullptr;
        }
        return &batch_[pos_];
    }
    void pop() { ++pos_; }

protected:
    virtual bool refill() = 0;  // appends the next item's changes in time order; false when done
    std::vector<Change> batch_;

private:
    size_t pos_ = 0;
};

class SpiSource : public Source {
public:
    SpiSource(const std::vector<SpiTransfer> &list, const Timebase &tb, int64_t w0, int64_t w1)
        : list_(list), tb_(tb), w0_(w0), w1_(w1) {}
    size_t used = 0;

protected:
    bool refill() override {
        while (next_ < list_.size()) {
            const SpiTransfer &t = list_[next_++];
            if (spiStart(tb_, t) < w0_) continue;
            if (spiEnd(tb_, t) > w1_) return false;
            expand(t);
            ++used;
            return true;
        }
        return false;
    }

private:
    void expand(const SpiTransfer &t) {
        char rest = level(t.clockIdleHigh);
        char active = level(!t.clockIdleHigh);
        double start = static_cast<double>(t.startCycle);
        batch_.push_back({tb_.ns(start), kClock, rest});
        for (int k = 0; k < t.bits; ++k) {
            double bitStart = start + k * t.bitCycles;
            double half = bitStart + t.bitCycles / 2;
            if (t.sampleSecondEdge) batch_.push_back({tb_.ns(bitStart), kClock, active});
            batch_.push_back({tb_.ns(bitStart), kOut, level(wireBit(t.mosi, k, t.bits, t.lsbFirst))});
            batch_.push_back({tb_.ns(bitStart), kIn, level(wireBit(t.miso, k, t.bits, t.lsbFirst))});
            if (t.sampleSecondEdge) {
                batch_.push_back({tb_.ns(half), kClock, rest});
            } else {
                batch_.push_back({tb_.ns(half), kClock, active});
                batch_.push_back({tb_.ns(bitStart + t.bitCycles), kClock, rest});
            }
        }
    }

    const std::vector<SpiTransfer> &list_;
    const Timebase &tb_;
    int64_t w0_, w1_;
    size_t next_ = 0;
};

class UartSource : public Source {
public:
    UartSource(const std::vector<UartCharacter> &list, const Timebase &tb, int64_t w0, int64_t w1)
        : list_(list), tb_(tb), w0_(w0), w1_(w1) {}
    size_t used = 0;

protected:
    bool refill() override {
        while (next_ < list_.size()) {
            const UartCharacter &c = list_[next_++];
            if (uartStart(tb_, c) < w0_) continue;
            if (uartEnd(tb_, c) > w1_) return false;
            expand(c);
            ++used;
            return true;
        }
        return false;
    }

private:
    void expand(const UartCharacter &c) {
        double start = static_cast<double>(c.startCycle);
        int bit = 0;
        auto put = [&](int value) { batch_.push_back({tb_.ns(start + bit++ * c.bitCycles), kTx, level(value)}); };
        put(0);
        int ones = 0;
        for (int k = 0; k < c.dataBits; ++k) {
            int b = (c.value >> k) & 1;
            ones += b;
            put(b);
        }
        if (c.parity != Parity::none) put(c.parity == Parity::even ? ones & 1 : !(ones & 1));
        for (int k = 0; k < c.stopBits; ++k) put(1);
    }

    const std::vector<UartCharacter> &list_;
    const Timebase &tb_;
    int64_t w0_, w1_;
    size_t next_ = 0;
};

char pinLevel(const PortChange &p, int pin) {
    if (!((p.doe >> pin) & 1)) return 'z';
    return level((p.dout >> pin) & 1);
}

class PortSource : public Source {
public:
    PortSource(const std::vector<PortChange> &list, const std::vector<int> &pins, const Timebase &tb, int64_t w0,
               int64_t w1)
        : list_(list), pins_(pins), tb_(tb), w0_(w0), w1_(w1) {}

protected:
    bool refill() override {
        while (next_ < list_.size()) {
            const PortChange &p = list_[next_++];
            int64_t ns = tb_.ns(static_cast<double>(p.cycle));
            if (ns < w0_) continue;
            if (ns > w1_) return false;
            for (size_t i = 0; i < pins_.size(); ++i) batch_.push_back({ns, kFirstPort + static_cast<int>(i), pinLevel(p, pins_[i])});
            return true;
        }
        return false;
    }

private:
    const std::vector<PortChange> &list_;
    const std::vector<int> &pins_;
    const Timebase &tb_;
    int64_t w0_, w1_;
    size_t next_ = 0;
};

bool parseTime(std::string text, double &seconds) {
    double scale = 1.0;
    struct Unit { const char *suffix; double scale; };
    for (Unit u : {Unit{"ns", 1e-9}, Unit{"us", 1e-6}, Unit{"ms", 1e-3}, Unit{"s", 1.0}}) {
        size_t n = std::char_traits<char>::length(u.suffix);
        if (text.size() > n && text.compare(text.size() - n, n, u.suffix) == 0) {
            text.resize(text.size() - n);
            scale = u.scale;
            break;
        }
    }
    if (text.empty()) return false;
    char *end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(value) || value < 0) return false;
    seconds = value * scale;
    return true;
}

std::string rateText(double perSecond) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", perSecond);
    return buf;
}

// Identifier codes of VCD: printable characters from '!'.
std::string idCode(int signal) { return std::string(1, static_cast<char>('!' + signal)); }

class Output {
public:
    explicit Output(std::ostream &out) : out_(out) {}
    ~Output() { flush(); }
    void put(const char *s, size_t n) {
        buf_.append(s, n);
        if (buf_.size() > (1u << 16)) flush();
    }
    void put(const std::string &s) { put(s.data(), s.size()); }
    void time(int64_t ns) {
        char tmp[24];
        tmp[0] = '#';
        auto r = std::to_chars(tmp + 1, tmp + sizeof tmp - 1, ns);
        *r.ptr++ = '\n';
        put(tmp, static_cast<size_t>(r.ptr - tmp));
    }
    void value(int signal, char v) {
        char tmp[4] = {v, static_cast<char>('!' + signal), '\n'};
        put(tmp, 3);
    }
    void flush() {
        out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
        buf_.clear();
    }

private:
    std::ostream &out_;
    std::string buf_;
};

}  // namespace

bool parseTimeWindow(const std::string &text, TimeWindow &window, std::string &error) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
        error = "'" + text + "' is not a window T0:T1 (times in seconds, or with a unit s, ms, us, ns)";
        return false;
    }
    TimeWindow w;
    std::string a = text.substr(0, colon), b = text.substr(colon + 1);
    if ((!a.empty() && !parseTime(a, w.start)) || (!b.empty() && !parseTime(b, w.end))) {
        error = "'" + text + "' is not a window T0:T1 (times in seconds, or with a unit s, ms, us, ns)";
        return false;
    }
    if (w.end <= w.start) {
        error = "'" + text + "' is an empty window: T1 must lie after T0";
        return false;
    }
    window = w;
    return true;
}

VcdSummary writeVcd(std::ostream &out, const LineLog &log, const TimeWindow &window, const TracePins &pins) {
    Timebase tb(log.cpuHz);
    int64_t w0 = std::llround(window.start * 1e9);
    int64_t w1 = std::isinf(window.end) ? kNever : std::llround(window.end * 1e9);

    // Port pins: the static outputs and any other pin the firmware ever made an output.
    uint32_t peripheralPins = (1u << pins.spiClock) | (1u << pins.controllerOut) | (1u << pins.controllerIn) | (1u << pins.uartTx);
    uint32_t portMask = pins.staticOutputs;
    for (const PortChange &p : log.port) portMask |= p.doe & ~peripheralPins;
    std::vector<int> portPins;
    for (int pin = 0; pin < 32; ++pin)
        if ((portMask >> pin) & 1) portPins.push_back(pin);

    // Levels at the window's start: the SPI lines hold their last bit, the UART idles high.
    std::vector<char> state(kFirstPort + portPins.size(), 'z');
    state[kClock] = level(log.spiClockIdleHigh);
    state[kTx] = '1';
    const SpiTransfer *before = nullptr;
    for (const SpiTransfer &t : log.spi) {
        if (spiEnd(tb, t) > w0) break;
        before = &t;
    }
    if (before) {
        state[kClock] = level(before->clockIdleHigh);
        state[kOut] = level(wireBit(before->mosi, before->bits - 1, before->bits, before->lsbFirst));
        state[kIn] = level(wireBit(before->miso, before->bits - 1, before->bits, before->lsbFirst));
    } else if (!log.spi.empty()) {
        const SpiTransfer &t = log.spi.front();
        state[kOut] = level(wireBit(t.mosi, 0, t.bits, t.lsbFirst));
        state[kIn] = level(wireBit(t.miso, 0, t.bits, t.lsbFirst));
    } else {
        state[kOut] = state[kIn] = '0';
    }
    for (const PortChange &p : log.port) {
        if (tb.ns(static_cast<double>(p.cycle)) > w0) break;
        for (size_t i = 0; i < portPins.size(); ++i) state[kFirstPort + i] = pinLevel(p, portPins[i]);
    }

    Output o(out);
    o.put("$version ranvale line trace $end\n");
    std::string comment = "$comment\n";
    if (!log.spi.empty()) {
        const SpiTransfer &t = log.spi.front();
        comment += "  SPI0 controller: clock PA" + std::to_string(pins.spiClock) + " idles " +
                   (t.clockIdleHigh ? "high" : "low") + ", data out PA" + std::to_string(pins.controllerOut) +
                   " and in PA" + std::to_string(pins.controllerIn) + " sampled on the " +
                   (t.sampleSecondEdge ? "second" : "first") + " edge of each bit (" +
                   (t.clockIdleHigh == t.sampleSecondEdge ? "rising" : "falling") + "), " +
                   (t.lsbFirst ? "least" : "most") + " significant bit first, " + std::to_string(t.bits) +
                   "-bit frames, " + rateText(log.cpuHz / t.bitCycles) + " bit/s, no chip select\n";
    }
    if (!log.uart.empty()) {
        const UartCharacter &c = log.uart.front();
        comment += "  UART0 transmit PA" + std::to_string(pins.uartTx) + ": " + rateText(log.cpuHz / c.bitCycles) +
                   " baud, " + std::to_string(c.dataBits) +
                   (c.parity == Parity::none ? "N" : c.parity == Parity::even ? "E" : "O") +
                   std::to_string(c.stopBits) + ", idle high\n";
    }
    comment += "  CPU clock " + rateText(log.cpuHz) + " Hz; outputs not driven show as z\n$end\n";
    o.put(comment);
    o.put("$timescale 1 ns $end\n$scope module board $end\n");
    auto var = [&](int signal, const std::string &name) { o.put("$var wire 1 " + idCode(signal) + " " + name + " $end\n"); };
    var(kClock, "PA" + std::to_string(pins.spiClock));
    var(kOut, "PA" + std::to_string(pins.controllerOut));
    var(kIn, "PA" + std::to_string(pins.controllerIn));
    var(kTx, "PA" + std::to_string(pins.uartTx));
    for (size_t i = 0; i < portPins.size(); ++i) var(kFirstPort + static_cast<int>(i), "PA" + std::to_string(portPins[i]));
    o.put("$upscope $end\n$enddefinitions $end\n");

    o.time(w0);
    o.put("$dumpvars\n");
    for (size_t s = 0; s < state.size(); ++s) o.value(static_cast<int>(s), state[s]);
    o.put("$end\n");

    SpiSource spi(log.spi, tb, w0, w1);
    UartSource uart(log.uart, tb, w0, w1);
    PortSource port(log.port, portPins, tb, w0, w1);
    Source *sources[] = {&port, &spi, &uart};
    VcdSummary summary;
    int64_t now = w0;
    for (;;) {
        Source *best = nullptr;
        for (Source *s : sources) {
            const Change *c = s->peek();
            if (c && (!best || c->ns < best->peek()->ns)) best = s;
        }
        if (!best) break;
        Change c = *best->peek();
        best->pop();
        if (state[c.signal] == c.value) continue;
        state[c.signal] = c.value;
        int64_t ns = std::max(c.ns, now);  // overlapping transfers must not run time backwards
        if (ns != now) {
            o.time(ns);
            now = ns;
        }
        o.value(c.signal, c.value);
        ++summary.changes;
    }
    int64_t end = std::max(now, tb.ns(static_cast<double>(log.endCycle)));
    if (w1 != kNever) end = std::min(end, w1);
    if (end > now) o.time(end);
    summary.spiTransfers = spi.used;
    summary.uartCharacters = uart.used;
    return summary;
}

}  // namespace trace
