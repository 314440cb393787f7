/*
 * Writes a run's line log to a VCD scratch file, then reads it twice: through sigrok's decoders
 * for the bytes, and as raw value changes for levels and edge times. One check takes the whole
 * run, downsampled, and compares byte streams and static pins with the log; the other cuts a
 * window around one request and one UART character and measures edges in nanoseconds. Both delete
 * the file before asserting on its contents, since a fatal assertion returns at once.
 */
#include "trace_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "firmware/board/board_config.h"
#include "firmware/sonvira/sonvira.h"
#include "sigrok_decode.h"
#include "vcd_reader.h"

namespace tracetest {

namespace {

std::string writeTrace(const trace::LineLog &log, const std::string &name, const trace::TimeWindow &window = {})
{
    std::string path = scratchPath(name);
    std::ofstream out(path);
    trace::writeVcd(out, log, window);
    // The stream is flushed and closed as it goes out of scope here, so callers get the path of a
    // complete file.
    return path;
}

double nsAt(const trace::LineLog &log, double cycle) { return cycle * 1e9 / log.cpuHz; }

}  // namespace

void expectTraceDecodesToLogs(const trace::LineLog &log, const std::string &name)
{
    std::vector<uint8_t> mosi, miso, uart;
    for (const simboard::SpiTransfer &t : log.spi) {
        mosi.push_back(t.mosi);
        miso.push_back(t.miso);
    }
    for (const simboard::UartChar &c : log.uart) uart.push_back(c.byte);
    // Two empty streams would compare equal further down, so a log without traffic must stop here;
    // log.spi.front() below relies on it too.
    ASSERT_FALSE(mosi.empty());
    ASSERT_FALSE(uart.empty());

    std::string path = writeTrace(log, name);
    Decode d = decodeVcd(path, kDownsample, kCompress);
    VcdTrace vcd = readVcdFile(path);
    std::remove(path.c_str());

    EXPECT_EQ(d.diagnostics, "");
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(bytesOf(d, "spi-1", "MOSI data"), mosi);
    EXPECT_EQ(bytesOf(d, "spi-1", "MISO data"), miso);
    EXPECT_EQ(bytesOf(d, "uart-1", "RX"), uart);
    ::testing::Test::RecordProperty("sigrok_seconds", std::to_string(d.seconds));

    ASSERT_EQ(vcd.error, "");
    EXPECT_EQ(vcd.timescale, "1 ns");
    // levelAt includes a change at the same nanosecond, so data that moves together with the
    // rising clock edge passes.
    for (const char *data : {"PICO_PA18", "POCI_PA4"})
        for (const VcdValue &v : vcd.signal(data))
            ASSERT_EQ(vcd.levelAt("SCLK_PA11", v.ns), '1') << data << " changes at " << v.ns;
    EXPECT_EQ(vcd.signal("TX_PA27").front().value, '1');
    for (const char *pin : {"HIGH_PA2", "HIGH_PA17", "HIGH_PA23", "HIGH_PA28"}) {
        const auto &s = vcd.signal(pin);
        ASSERT_EQ(s.size(), 2u) << pin;
        EXPECT_EQ(s[0].value, 'z') << pin;
        EXPECT_EQ(s[1].value, '1') << pin;
        EXPECT_LE(s[1].ns, std::llround(nsAt(log, static_cast<double>(log.spi.front().start)))) << pin;
    }
}

void expectBitTiming(const trace::LineLog &log, const std::string &name, double maxOverheadCycles)
{
    // The last result request: sync byte, then code 5.
    size_t umr = log.spi.size();
    // Later matches overwrite earlier ones; with no match umr stays at the log's size and the next
    // assertion fails.
    for (size_t i = 0; i + 1 < log.spi.size(); ++i)
        if (log.spi[i].mosi == 0x55 && log.spi[i + 1].mosi == 0x05) umr = i;
    ASSERT_LT(umr + 8, log.spi.size() + 1) << "no result request with its five fillers";
    const simboard::UartChar *first = nullptr;
    for (const simboard::UartChar &c : log.uart)
        if (c.start > log.spi[umr].start) {
            first = &c;
            break;
        }
    ASSERT_NE(first, nullptr);

    trace::TimeWindow window;
    window.start = nsAt(log, static_cast<double>(log.spi[umr].start)) * 1e-9 - 2e-6;
    // Ten bit times cover the start bit, eight data bits and the stop bit. The writer drops
    // transfers that a window cuts, so 2 us of slack keeps both ends whole.
    window.end = nsAt(log, first->start + 10 * first->bitCycles) * 1e-9 + 2e-6;
    std::string path = writeTrace(log, name, window);
    VcdTrace vcd = readVcdFile(path);
    // At full resolution the independent decoder still reads the frame and the character.
    Decode d = decodeVcd(path, 1, 0);
    std::remove(path.c_str());
    ASSERT_EQ(vcd.error, "");
    EXPECT_EQ(bytesOf(d, "spi-1", "MOSI data"), (std::vector<uint8_t>{0x55, 0x05, 0xFA, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE}));
    EXPECT_EQ(bytesOf(d, "uart-1", "RX"), std::vector<uint8_t>{first->byte});

    // SPI: eight falling edges per byte, 1 us apart; bytes start kByteGapCycles apart.
    std::vector<int64_t> falling;
    for (const VcdValue &v : vcd.signal("SCLK_PA11"))
        if (v.value == '0') falling.push_back(v.ns);
    ASSERT_EQ(falling.size(), 8u * 8u);
    for (size_t b = 0; b < 8; ++b) {
        for (size_t k = 1; k < 8; ++k)
            EXPECT_NEAR(falling[8 * b + k] - falling[8 * b + k - 1], 1000, 1) << b << "/" << k;
        if (b > 0) {
            // Edges are rounded to whole nanoseconds, and 1 ns is 0.024 cycles at 24 MHz, so the
            // 0.05 below absorbs the rounding.
            double gap = (falling[8 * b] - falling[8 * (b - 1)]) * log.cpuHz * 1e-9;  // in CPU cycles
            EXPECT_GE(gap, kByteGapCycles - 0.05) << "gap before byte " << b;
            EXPECT_LE(gap, kByteGapCycles + maxOverheadCycles + 0.05) << "gap before byte " << b;
        }
    }

    // UART: every edge of the character falls on a whole number of 104.167 us bits from the start bit.
    std::vector<int64_t> edges;
    // The entry at firstNs is the initial level, not an edge; without it edges[0] is the fall into
    // the start bit.
    for (const VcdValue &v : vcd.signal("TX_PA27"))
        if (v.ns > vcd.firstNs) edges.push_back(v.ns);
    ASSERT_GE(edges.size(), 2u);
    const double bit = 1e9 / BOARD_UART0_BAUD_RATE;
    int lastBit = 0;
    for (size_t i = 1; i < edges.size(); ++i) {
        double bits = (edges[i] - edges[0]) / bit;
        EXPECT_NEAR(bits, std::round(bits), 2 / bit) << "edge " << i;
        lastBit = static_cast<int>(std::lround(bits));
    }
    EXPECT_LE(lastBit, 9);
    // The character's own bit pattern: start bit, then its bits least significant first.
    int level = 0;
    std::vector<int> expected;
    // Byte 0x0D sends 1,0,1,1,0,0,0,0 and then the stop bit 1, so from the start bit's 0 the level
    // changes at bits 1, 2, 3, 5 and 9.
    for (int k = 1; k <= 9; ++k) {
        int b = k <= 8 ? (first->byte >> (k - 1)) & 1 : 1;
        if (b != level) expected.push_back(k);
        level = b;
    }
    std::vector<int> measured;
    for (size_t i = 1; i < edges.size(); ++i)
        measured.push_back(static_cast<int>(std::lround((edges[i] - edges[0]) / bit)));
    EXPECT_EQ(measured, expected);
}

}  // namespace tracetest
