// The trace writer on hand-made line logs, checked by sigrok-cli's decoders and by reading the
// file back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "sigrok_decode.h"
#include "trace/vcd_writer.h"
#include "vcd_reader.h"

using namespace trace;
using namespace tracetest;

namespace {

const std::vector<uint8_t> kMosi = {0x55, 0x01, 0x80, 0xA5, 0x3C, 0xFE};
const std::vector<uint8_t> kMiso = {0x00, 0xFF, 0x12, 0x34, 0xC3, 0x7E};
constexpr double kSpiBitCycles = 24;     // 1 MHz at 24 MHz
constexpr double kUartBitCycles = 2500;  // 9600 baud at 24 MHz

LineLog spiLog(bool idleHigh, bool secondEdge, bool lsbFirst)
{
    LineLog log;
    log.spiClockIdleHigh = idleHigh;
    for (size_t i = 0; i < kMosi.size(); ++i) {
        simboard::SpiTransfer t;
        t.start = 1000 + 500 * i;
        t.bitCycles = kSpiBitCycles;
        t.mosi = kMosi[i];
        t.miso = kMiso[i];
        t.polarity = idleHigh;
        t.phase = secondEdge;
        t.msbFirst = !lsbFirst;
        log.spi.push_back(t);
    }
    log.endCycle = 5000;
    return log;
}

std::string writeFile(const std::string &name, const LineLog &log, const TimeWindow &window = {})
{
    std::string path = scratchPath(name);
    std::ofstream out(path);
    writeVcd(out, log, window);
    return path;
}

struct SpiMode {
    bool idleHigh, secondEdge, lsbFirst;
};

class SpiModes : public ::testing::TestWithParam<SpiMode> {};

// The writer follows the transfer's settings, so a decoder set to the same settings reads the bytes back.
TEST_P(SpiModes, DecoderWithTheSameSettingsReadsBothDirections)
{
    SpiMode m = GetParam();
    std::string path = writeFile("mode.vcd", spiLog(m.idleHigh, m.secondEdge, m.lsbFirst));
    std::string decoders = std::string("-P spi:clk=SCLK_PA11:mosi=PICO_PA18:miso=POCI_PA4:cpol=") + (m.idleHigh ? "1" : "0") +
                           ":cpha=" + (m.secondEdge ? "1" : "0") +
                           ":bitorder=" + (m.lsbFirst ? "lsb-first" : "msb-first");
    Decode d = decodeVcd(path, 1, 0, decoders, "spi=mosi-data:miso-data");
    std::remove(path.c_str());
    EXPECT_EQ(d.diagnostics, "");
    EXPECT_EQ(bytesOf(d, "spi-1", "MOSI data"), kMosi);
    EXPECT_EQ(bytesOf(d, "spi-1", "MISO data"), kMiso);
}

INSTANTIATE_TEST_SUITE_P(PolarityPhaseOrder, SpiModes,
                         ::testing::Values(SpiMode{true, false, true}, SpiMode{true, false, false},
                                           SpiMode{false, false, true}, SpiMode{true, true, true},
                                           SpiMode{false, true, false}));

TEST(VcdWriter, ModeTwoLsbFirstPutsBitZeroOnTheWireFirstAndRestsTheClockHigh)
{
    std::ostringstream out;
    LineLog log = spiLog(true, false, true);
    log.spi.resize(2);  // 0x55 then 0x01
    writeVcd(out, log);
    VcdTrace vcd = readVcd(out.str());
    ASSERT_TRUE(vcd.error.empty()) << vcd.error;
    const auto &clock = vcd.signal("SCLK_PA11");
    const auto &mosi = vcd.signal("PICO_PA18");
    ASSERT_FALSE(clock.empty());
    EXPECT_EQ(clock.front().value, '1');
    // 1000 cycles at 24 MHz: 41667 ns; half a bit later the first falling edge samples bit 0.
    int64_t start = 41667;
    EXPECT_EQ(vcd.levelAt("SCLK_PA11", start + 499), '1');
    EXPECT_EQ(vcd.levelAt("SCLK_PA11", start + 501), '0');
    EXPECT_EQ(vcd.levelAt("SCLK_PA11", start + 1001), '1');
    // 0x01: high while the first of its eight bits is sampled, low for the other seven.
    int64_t second = std::llround(1500 * 1e9 / 24e6);
    EXPECT_EQ(vcd.levelAt("PICO_PA18", second + 500), '1');
    for (int k = 1; k < 8; ++k) EXPECT_EQ(vcd.levelAt("PICO_PA18", second + 1000 * k + 500), '0') << k;
    EXPECT_EQ(vcd.levelAt("SCLK_PA11", second + 8000 + 100), '1');
    // Data changes only while the clock is high (on its rising edge or before the first edge).
    for (const auto &c : mosi) EXPECT_EQ(vcd.levelAt("SCLK_PA11", c.ns), '1') << c.ns;
}

TEST(VcdWriter, UartFramesDecodeWithTheirFormat)
{
    LineLog log;
    const std::string text = "\r\n P1 Obj1\x00\x7F";
    for (size_t i = 0; i < text.size(); ++i) {
        simboard::UartChar c;
        c.start = 100 + 30000 * i;
        c.bitCycles = kUartBitCycles;
        c.byte = static_cast<uint8_t>(text[i]);
        log.uart.push_back(c);
    }
    LineLog parity = log;
    for (simboard::UartChar &c : parity.uart) {
        c.dataBits = 7;
        c.parity = simboard::UartParity::even;
    }
    struct Case {
        LineLog log;
        std::string options;
    };
    for (const Case &k : {Case{log, "-P uart:rx=TX_PA27:baudrate=9600"},
                          Case{parity, "-P uart:rx=TX_PA27:baudrate=9600:data_bits=7:parity=even"}}) {
        std::string path = writeFile("uart.vcd", k.log);
        Decode d = decodeVcd(path, 10, 0, k.options, "uart=rx-data:rx-parity-err");
        std::remove(path.c_str());
        EXPECT_EQ(d.diagnostics, "");
        std::vector<uint8_t> want(text.begin(), text.end());
        if (k.log.uart.front().dataBits == 7)
            for (uint8_t &b : want) b &= 0x7F;
        EXPECT_EQ(bytesOf(d, "uart-1", "RX"), want) << k.options;
        EXPECT_TRUE(rowOf(d, "uart-1", "RX").size() == want.size()) << "parity errors reported for " << k.options;
    }
}

// A window keeps whole transfers only and starts with the lines' levels at its start.
TEST(VcdWriter, WindowLeavesOutCutTransfersSoTheDecoderStaysAligned)
{
    LineLog log = spiLog(true, false, true);
    double cycle = 1.0 / 24e6;
    // Bytes start every 500 cycles from 1000 and last 192: from inside byte 1 to inside byte 4.
    TimeWindow window{(1500 + 100) * cycle, (3000 + 100) * cycle};
    std::string path = writeFile("window.vcd", log, window);
    Decode d = decodeVcd(path, 1, 0, "-P spi:clk=SCLK_PA11:mosi=PICO_PA18:miso=POCI_PA4:cpol=1:cpha=0:bitorder=lsb-first",
                         "spi=mosi-data:miso-data");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(path.c_str());
    EXPECT_EQ(bytesOf(d, "spi-1", "MOSI data"), (std::vector<uint8_t>{0x80, 0xA5}));
    EXPECT_EQ(bytesOf(d, "spi-1", "MISO data"), (std::vector<uint8_t>{0x12, 0x34}));

    VcdTrace vcd = readVcd(text.str());
    ASSERT_TRUE(vcd.error.empty()) << vcd.error;
    EXPECT_EQ(vcd.firstNs, std::llround(window.start * 1e9));
    EXPECT_LE(vcd.lastNs, std::llround(window.end * 1e9));
    // Byte 1 (0x01) ended with a low bit: the data line holds it into the window.
    EXPECT_EQ(vcd.signal("PICO_PA18").front().value, '0');
    EXPECT_EQ(vcd.signal("PICO_PA18").front().ns, vcd.firstNs);
}

TEST(VcdWriter, StaticOutputsFloatUntilDrivenAndOnlyChangesAreWritten)
{
    LineLog log;
    uint32_t mask = 0x10820004;
    log.port = {{16, mask, 0}, {20, mask, mask}, {30, mask, mask | (1u << 5)}};
    for (int i = 0; i < 1000; ++i) {
        simboard::UartChar c;
        c.start = 100000 + 30000ull * i;
        c.bitCycles = kUartBitCycles;
        c.byte = 0xFF;  // only the start bit differs from idle
        log.uart.push_back(c);
    }
    log.endCycle = 100000 + 30000ull * 1000;
    std::ostringstream out;
    VcdSummary summary = writeVcd(out, log);
    VcdTrace vcd = readVcd(out.str());
    ASSERT_TRUE(vcd.error.empty()) << vcd.error;
    for (const char *pin : {"HIGH_PA2", "HIGH_PA17", "HIGH_PA23", "HIGH_PA28"}) {
        const auto &s = vcd.signal(pin);
        ASSERT_EQ(s.size(), 2u) << pin;
        EXPECT_EQ(s[0].value, 'z');
        EXPECT_EQ(s[1].value, '1');
        EXPECT_EQ(s[1].ns, std::llround(20 * 1e9 / 24e6));
    }
    // The probes sit on the board's eight lines; another pin is not traced.
    EXPECT_EQ(vcd.signals.size(), 8u);
    EXPECT_EQ(vcd.signal("TX_PA27").size(), 1u + 2 * 1000);
    EXPECT_EQ(summary.uartCharacters, 1000u);
    EXPECT_EQ(vcd.lastNs, std::llround(log.endCycle * 1e9 / 24e6));
}

// A run fed in stretches, as the programs do after each line, gives the same file as the whole log.
TEST(VcdWriter, StreamInStretchesEqualsTheWholeLog)
{
    LineLog whole = spiLog(true, false, true);
    whole.port = {{16, 0x10820004, 0}, {20, 0x10820004, 0x10820004}};
    for (int i = 0; i < 5; ++i) {
        simboard::UartChar c;
        c.start = 10000 + 30000ull * i;
        c.bitCycles = kUartBitCycles;
        c.byte = static_cast<uint8_t>(0x30 + i);
        whole.uart.push_back(c);
    }
    whole.endCycle = 200000;
    auto part = [&](size_t spiFrom, size_t spiTo, size_t uartFrom, size_t uartTo, bool port) {
        LineLog chunk;
        chunk.spi.assign(whole.spi.begin() + spiFrom, whole.spi.begin() + spiTo);
        chunk.uart.assign(whole.uart.begin() + uartFrom, whole.uart.begin() + uartTo);
        if (port) chunk.port = whole.port;
        return chunk;
    };
    double cycle = 1.0 / 24e6;
    for (TimeWindow window : {TimeWindow{}, TimeWindow{1700 * cycle, 45000 * cycle}, TimeWindow{3600 * cycle, 1.0}}) {
        std::ostringstream once, stream;
        writeVcd(once, whole, window);
        VcdStream s(stream, window);
        s.add(part(0, 3, 0, 0, true));
        s.add(part(3, 6, 0, 0, false));
        s.add(part(6, 6, 0, 2, false));
        s.add(part(6, 6, 2, 5, false));
        s.finish(whole.endCycle);
        EXPECT_EQ(stream.str(), once.str()) << window.start;
        EXPECT_EQ(readVcd(stream.str()).error, "");
    }
}

// A window bound past the nanosecond clock's range is never reached: no wrapped, negative times.
TEST(VcdWriter, WindowBoundsPastTheClockRangeMeanNever)
{
    const LineLog log = spiLog(true, false, true);
    std::ostringstream whole, endless, late;
    writeVcd(whole, log);
    writeVcd(endless, log, TimeWindow{0, 1e20});
    writeVcd(late, log, TimeWindow{1e20, INFINITY});
    EXPECT_EQ(endless.str(), whole.str());
    const VcdTrace vcd = readVcd(late.str());
    ASSERT_TRUE(vcd.error.empty()) << vcd.error;
    EXPECT_GE(vcd.firstNs, 0);
    EXPECT_EQ(vcd.signal("PICO_PA18").size(), 1u) << "only the initial value";
}
}  // namespace
