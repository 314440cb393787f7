// The emulator's trace of the real image's start-up and two passes, checked by sigrok-cli's
// decoders against the run's own logs.
#include <gtest/gtest.h>

#include <memory>

#include "emu/emulator.h"
#include "trace/board_trace.h"
#include "trace_checks.h"

namespace {

struct TracedRun {
    sim::RunReport report;
    trace::LineLog log;
};

TracedRun runImage(emu::Timing timing)
{
    static const emu::Image image = emu::Image::fromElf(emu::defaultElfPath());
    sim::RunSetup setup;
    setup.lines = 2;
    setup.core.timing = timing;
    emu::Emulator emulator(image, setup);
    TracedRun r;
    r.report = emulator.run();
    r.log = trace::lineLogOf(emulator.board());
    return r;
}

TEST(EmuTrace, StartUpAndTwoPassesDecodeToTheRunsOwnByteStreams)
{
    TracedRun r = runImage(emu::Timing::exact);
    ASSERT_TRUE(r.report.finished());
    EXPECT_EQ(r.log.spi.size(), 35u + 46u + 2 * (4u + 3u + 5u));
    EXPECT_EQ(r.log.uart.size(), 2 * 37u);
    tracetest::expectTraceDecodesToLogs(r.log, "emu_run.vcd");
}

// With every instruction charged its cycles, the image's own delay loop sets the gaps; the call,
// the loop over the frame and the receive around each wait add a few dozen cycles.
TEST(EmuTrace, BitTimingReadFromTheTrace)
{
    TracedRun r = runImage(emu::Timing::exact);
    ASSERT_TRUE(r.report.finished());
    tracetest::expectBitTiming(r.log, "emu_timing.vcd", 50);
}

}  // namespace
