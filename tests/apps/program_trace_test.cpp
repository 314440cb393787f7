// --vcd, --vcd-window and --frames of the programs that run the firmware, as a user runs them:
// the trace decoded by sigrok-cli against the program's own raw output and frame log.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "background_program.h"
#include "run_program.h"
#include "sigrok_decode.h"
#include "sim/sonvira_chip.h"
#include "trace_checks.h"
#include "vcd_reader.h"

namespace {

using namespace tracetest;

using Outcome = testsupport::ProgramRun;

Outcome run(const std::string &program, const std::string &args) { return testsupport::runProgram(program, args); }

struct FrameLine {
    double seconds;
    std::string name;
    bool ok;
};

// The frame log's lines: "   0.351772 s  #3     UMR      checksum FA ok ..."
std::vector<FrameLine> frameLines(const std::string &text)
{
    std::vector<FrameLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find(" s  #");
        if (hash == std::string::npos) continue;
        std::istringstream fields(line.substr(hash + 5));
        unsigned long long sequence;
        FrameLine f;
        fields >> sequence >> f.name;
        f.seconds = std::strtod(line.c_str(), nullptr);
        f.ok = line.find(" ok") != std::string::npos && line.find(" bad") == std::string::npos;
        lines.push_back(f);
    }
    return lines;
}

// The command names of a byte stream cut into frames by the lengths their codes fix.
std::vector<std::string> framesOf(const std::vector<uint8_t> &mosi, size_t fillersAfterUmr)
{
    std::vector<std::string> names;
    size_t i = 0;
    while (i + 1 < mosi.size()) {
        if (mosi[i] != 0x55) return names;  // not a frame start: stop, the test sees the shortfall
        uint8_t code = mosi[i + 1];
        names.push_back(protocol::codeName(code));
        i += 3 + static_cast<size_t>(protocol::payloadLength(code));
        if (code == protocol::UMR) i += fillersAfterUmr;
    }
    return names;
}

class ProgramTrace : public ::testing::TestWithParam<const char *> {};

TEST_P(ProgramTrace, TraceDecodesToTheProgramsRawBytesAndFrameLog)
{
    std::string vcd = scratchPath("program.vcd");
    Outcome o = run(GetParam(), "--lines 2 --raw --frames --vcd '" + vcd + "'");
    ASSERT_EQ(o.status, 0) << o.err;
    Decode d = decodeVcd(vcd, kDownsample, kCompress);
    VcdTrace trace = readVcdFile(vcd);
    std::remove(vcd.c_str());
    EXPECT_EQ(trace.error, "");
    EXPECT_EQ(d.diagnostics, "");

    std::vector<uint8_t> uart = bytesOf(d, "uart-1", "RX");
    EXPECT_EQ(std::string(uart.begin(), uart.end()), o.out) << "the trace's UART bytes are the --raw output";

    // With --raw the frame log goes to standard error.
    std::vector<FrameLine> frames = frameLines(o.err);
    std::vector<std::string> logged;
    for (const FrameLine &f : frames) {
        logged.push_back(f.name);
        EXPECT_TRUE(f.ok) << f.name;
    }
    EXPECT_EQ(logged, (std::vector<std::string>{"THRBW", "EEBW", "P1BL", "UMR", "P1BL", "UMR"}));
    EXPECT_EQ(framesOf(bytesOf(d, "spi-1", "MOSI data"), 5), logged);
}

TEST_P(ProgramTrace, WindowKeepsTheSecondPassAlone)
{
    Outcome whole = run(GetParam(), "--lines 2 --raw --frames");
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::vector<FrameLine> frames = frameLines(whole.err);
    ASSERT_EQ(frames.size(), 6u);
    ASSERT_EQ(whole.out.size(), 2 * 37u);

    // From just before the second burst-and-listen frame to the end of the run.
    std::string vcd = scratchPath("window.vcd");
    char window[64];
    std::snprintf(window, sizeof window, "%.6f:", frames[4].seconds - 0.001);
    Outcome o = run(GetParam(), std::string("--lines 2 --raw --vcd '") + vcd + "' --vcd-window " + window);
    ASSERT_EQ(o.status, 0) << o.err;
    Decode d = decodeVcd(vcd, kDownsample, kCompress);
    VcdTrace trace = readVcdFile(vcd);
    std::remove(vcd.c_str());
    EXPECT_EQ(trace.error, "");
    EXPECT_NEAR(trace.firstNs * 1e-9, frames[4].seconds - 0.001, 1e-9);
    EXPECT_EQ(bytesOf(d, "spi-1", "MOSI data"),
              (std::vector<uint8_t>{0x55, 0x00, 0x01, 0xFE, 0x55, 0x05, 0xFA, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE}));
    std::vector<uint8_t> uart = bytesOf(d, "uart-1", "RX");
    EXPECT_EQ(std::string(uart.begin(), uart.end()), whole.out.substr(37));
    // The static outputs went high before the window: they start high and never change.
    for (const char *pin : {"HIGH_PA2", "HIGH_PA17", "HIGH_PA23", "HIGH_PA28"}) {
        ASSERT_EQ(trace.signal(pin).size(), 1u) << pin;
        EXPECT_EQ(trace.signal(pin).front().value, '1') << pin;
    }
}

// --lines 0 runs until stopped; Ctrl-C or a kill then ends the run as its last line would: the
// trace closed whole (here its window, which the run has passed), the report printed, and the exit
// status the shell gives a program ended by that signal.
TEST_P(ProgramTrace, ASignalEndsARunUntilStoppedWithItsTraceWholeAndItsReport)
{
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const std::string vcd = scratchPath("stopped.vcd");
        testsupport::BackgroundProgram program(GetParam(), "--lines 0 --raw --vcd '" + vcd + "' --vcd-window 0:4");
        ASSERT_TRUE(program.waitForOutput(3 * 37, 60)) << "the third line comes after the window";
        program.signal(signal);
        const Outcome o = program.finish(60);
        EXPECT_EQ(o.status, 128 + signal) << o.err;
        EXPECT_NE(o.err.find("interrupted"), std::string::npos) << o.err;
        const VcdTrace trace = readVcdFile(vcd);
        const Decode d = decodeVcd(vcd, kDownsample, kCompress);
        std::remove(vcd.c_str());
        EXPECT_EQ(trace.error, "");
        EXPECT_EQ(trace.lastNs, 4000000000) << "the trace ends at its window's end";
        const std::vector<uint8_t> uart = bytesOf(d, "uart-1", "RX");
        EXPECT_GE(uart.size(), 2 * 37u) << "the two lines of the window";
        EXPECT_EQ(std::string(uart.begin(), uart.end()), o.out.substr(0, uart.size()));
    }
}

TEST_P(ProgramTrace, BadTraceOptionsExitWithStatus2AndNameTheOption)
{
    struct Case {
        std::string args, named;
    };
    std::string vcd = scratchPath("never.vcd");
    const Case cases[] = {
        {"--vcd", "--vcd"},
        {"--vcd '" + vcd + "' --vcd-window 2:1", "--vcd-window"},
        {"--vcd '" + vcd + "' --vcd-window soon", "--vcd-window"},
        {"--vcd-window 1:2", "--vcd-window"},
        {"--vcd /nonexistent-folder/trace.vcd", "--vcd"},
    };
    for (const Case &c : cases) {
        Outcome o = run(GetParam(), c.args);
        EXPECT_EQ(o.status, 2) << c.args;
        EXPECT_NE(o.err.find(c.named), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
    }
    std::remove(vcd.c_str());
}

TEST_P(ProgramTrace, FramesGoToStandardOutputBeforeTheirLine)
{
    Outcome o = run(GetParam(), "--lines 1 --frames");
    ASSERT_EQ(o.status, 0) << o.err;
    std::istringstream in(o.out);
    std::string line;
    std::vector<std::string> kinds;
    while (std::getline(in, line)) kinds.push_back(line.find("Distance") != std::string::npos ? "line" : "frame");
    EXPECT_EQ(kinds, (std::vector<std::string>{"frame", "frame", "frame", "frame", "line"}));
    EXPECT_NE(o.out.find("obj1 ToF 6997 us width 20 (320 us) amplitude 128 = 1.199814 m; closing"), std::string::npos)
        << o.out;
}

#define PROGRAMS RANVALE_SIM_PATH, RANVALE_EMU_PATH

INSTANTIATE_TEST_SUITE_P(Programs, ProgramTrace, ::testing::Values(PROGRAMS),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string path = info.param;
                             return path.substr(path.find_last_of('/') + 1);
                         });

}  // namespace
