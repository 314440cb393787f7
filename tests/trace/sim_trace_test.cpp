// The host simulation's trace of the start-up and two passes, checked by sigrok-cli's decoders.
#include <gtest/gtest.h>

#include "sim/run_engine.h"
#include "trace/board_trace.h"
#include "trace_checks.h"

namespace {

class SimTrace : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sim::RunSetup setup;
        setup.lines = 2;
        engine_ = new sim::RunEngine;
        report_ = new sim::RunReport(engine_->run(setup));
        log_ = new trace::LineLog(trace::lineLogOf(engine_->board()));
    }
    static void TearDownTestSuite()
    {
        delete log_;
        delete report_;
        delete engine_;
    }
    static sim::RunEngine *engine_;
    static sim::RunReport *report_;
    static trace::LineLog *log_;
};
sim::RunEngine *SimTrace::engine_ = nullptr;
sim::RunReport *SimTrace::report_ = nullptr;
trace::LineLog *SimTrace::log_ = nullptr;

TEST_F(SimTrace, StartUpAndTwoPassesDecodeToTheRunsOwnByteStreams)
{
    ASSERT_TRUE(report_->finished());
    // Threshold and EEPROM frames, then per pass burst-and-listen and request with five fillers.
    EXPECT_EQ(log_->spi.size(), 35u + 46u + 2 * (4u + 3u + 5u));
    EXPECT_EQ(log_->uart.size(), 2 * 37u);
    tracetest::expectTraceDecodesToLogs(*log_, "sim_run.vcd");
}

TEST_F(SimTrace, BitTimingReadFromTheTrace)
{
    tracetest::expectBitTiming(*log_, "sim_timing.vcd", 0);  // register accesses take no cycles here
}

}  // namespace
