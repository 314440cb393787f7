// The trace as a sigrok session: at the CPU clock every edge of the VCD lies on its own cycle's
// sample, at a coarser rate on the sample that rounds it; the burst-and-listen frames' times the
// viewers' markers take; a session that cannot be written says so.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "check/capture.h"
#include "sigrok_decode.h"
#include "sim/run_engine.h"
#include "trace/board_trace.h"
#include "trace/gtkw_file.h"
#include "trace/sr_session.h"
#include "vcd_reader.h"

namespace {

const trace::LineLog &twoPasses()
{
    static const trace::LineLog log = [] {
        sim::RunEngine engine;
        sim::RunSetup setup;
        setup.lines = 2;
        EXPECT_TRUE(engine.run(setup).finished());
        return trace::lineLogOf(engine.board());
    }();
    return log;
}

struct Written {
    std::string vcd;
    trace::VcdSummary summary;
    std::string srError;
};

Written writeBoth(const trace::LineLog &log, const std::string &sr, uint64_t rate, const trace::TimeWindow &window = {})
{
    std::ostringstream vcd;
    trace::VcdSink vcdSink(vcd);
    trace::SrSessionSink srSink(sr, rate);
    trace::LineStream stream(window);
    stream.addSink(vcdSink);
    stream.addSink(srSink);
    stream.add(log);
    Written w{"", stream.finish(log.endCycle), srSink.error()};
    w.vcd = vcd.str();
    return w;
}

TEST(SessionTrace, EveryEdgeOfTheVcdLiesOnItsSample)
{
    struct Case {
        uint64_t rate;
        trace::TimeWindow window;
    };
    for (const Case &k : {Case{trace::kDefaultSessionRate, {}}, Case{8000000, {}},
                          Case{trace::kDefaultSessionRate, {1.9, 3.0}}}) {
        const std::string path = tracetest::scratchPath("edges.sr");
        const Written w = writeBoth(twoPasses(), path, k.rate, k.window);
        ASSERT_TRUE(w.srError.empty()) << w.srError;
        const tracetest::VcdTrace vcd = tracetest::readVcd(w.vcd);
        ASSERT_TRUE(vcd.error.empty()) << vcd.error;
        const check::Capture sr = check::readLogicCapture(path);
        EXPECT_EQ(sr.samplerate, k.rate);
        const std::vector<trace::TraceSignal> signals = trace::traceSignals();
        ASSERT_EQ(sr.channels.size(), signals.size());
        for (size_t i = 0; i < signals.size(); ++i) {
            EXPECT_EQ(sr.channels[i], signals[i].name);
            // The VCD's changes of this signal, each on the sample its time rounds to.
            std::vector<uint64_t> expected;
            const auto &values = vcd.signal(signals[i].name);
            for (size_t v = 1; v < values.size(); ++v) {
                const bool was = values[v - 1].value == '1', now = values[v].value == '1';
                if (was != now)
                    expected.push_back(static_cast<uint64_t>(
                        std::llround(static_cast<double>(values[v].ns - vcd.firstNs) * 1e-9 * k.rate)));
            }
            EXPECT_EQ(sr.edges(static_cast<int>(i)), expected) << signals[i].name << " at " << k.rate;
            EXPECT_EQ(sr.initialLevel(static_cast<int>(i)), values.front().value == '1') << signals[i].name;
        }
        EXPECT_EQ(sr.samples, static_cast<uint64_t>(std::llround((w.summary.endNs - w.summary.startNs) * 1e-9 * k.rate)) + 1);
        std::remove(path.c_str());
    }
}

TEST(SessionTrace, BurstsAreTheFirstBytesOfTheBurstAndListenFrames)
{
    const trace::LineLog &log = twoPasses();
    const double nsPerCycle = 1e9 / log.cpuHz;
    // Start-up: the threshold block (35 bytes) and the EEPROM block (46); then a pass is the
    // burst-and-listen frame (4), the result request (3) and its fillers (5).
    const size_t firstPass = 35 + 46, pass = 4 + 3 + 5;
    const int64_t first = std::llround(log.spi[firstPass].start * nsPerCycle);
    const int64_t second = std::llround(log.spi[firstPass + pass].start * nsPerCycle);
    std::ostringstream out;
    EXPECT_EQ(trace::writeVcd(out, log).burstNs, (std::vector<int64_t>{first, second}));
    // The window keeps those inside it.
    EXPECT_EQ(trace::writeVcd(out, log, {first * 1e-9 + 0.1, 1e9}).burstNs, (std::vector<int64_t>{second}));
}

// GTKWave keeps 26 named markers, A to Z: a longer run marks its first 26 bursts and no more.
TEST(SessionTrace, TheSaveFileNamesAtMostTwentySixBursts)
{
    sim::RunEngine engine;
    sim::RunSetup setup;
    setup.lines = 28;
    ASSERT_TRUE(engine.run(setup).finished());
    const trace::LineLog log = trace::lineLogOf(engine.board());
    std::ostringstream out;
    const trace::VcdSummary summary = trace::writeVcd(out, log);
    ASSERT_EQ(summary.burstNs.size(), 26u);
    const std::string text = trace::gtkwText("run.vcd", "run.gtkw", summary);
    std::istringstream lines(text);
    std::string line, names;
    std::vector<std::string> positions;
    while (std::getline(lines, line)) {
        if (line.rfind("[markername] ", 0) == 0) names += line[13];
        if (line.rfind("*", 0) == 0) {
            std::istringstream words(line);
            std::string word;
            while (words >> word) positions.push_back(word);
        }
    }
    EXPECT_EQ(names, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    ASSERT_EQ(positions.size(), 2u + 26u) << "zoom, marker, the 26 named markers";
    EXPECT_EQ(positions.back(), std::to_string(summary.burstNs.back()));
}

TEST(SessionTrace, AFileThatCannotBeWrittenIsAFailureWithItsName)
{
    const std::string path = tracetest::scratchPath("no/such/folder/t.sr");
    const Written w = writeBoth(twoPasses(), path, trace::kDefaultSessionRate);
    EXPECT_NE(w.srError.find("writing '" + path + "' failed"), std::string::npos) << w.srError;
}

}  // namespace
