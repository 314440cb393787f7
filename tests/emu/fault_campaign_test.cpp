// The fault campaign: seeds by rates (1 %, 10 %, 50 %) of each wire fault, in the host simulation
// and on the emulated image. Whatever the link suffers, the loop goes on, every line keeps its 37
// bytes and a number field of the fixed form, the image stays within its stack reserve and
// writes no SRAM outside statics and stack, and both give the same bytes for the same seed.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "emu/emulator.h"
#include "protocol/line.h"
#include "protocol/timing.h"
#include "sim/run_engine.h"

namespace {

const std::string kLabel(protocol::labelField());
constexpr int kPasses = 12;
constexpr double kPassSeconds = protocol::kPassSeconds;

enum class Kind { replyCorruption, replyDropped, frameCorruption, chipResets, unplugging };

const char *kindName(Kind kind)
{
    switch (kind) {
    case Kind::replyCorruption: return "reply bit flips";
    case Kind::replyDropped: return "undriven reply bytes";
    case Kind::frameCorruption: return "frame bit flips";
    case Kind::chipResets: return "chip resets";
    case Kind::unplugging: return "unplugging";
    }
    return "?";
}

// A byte fault at `rate` per byte; resets and unplugged passes at `rate` per pass, drawn from the seed.
sim::WireFaultPlan planFor(Kind kind, double rate, uint64_t seed)
{
    sim::WireFaultPlan plan;
    plan.seed = seed;
    std::mt19937_64 draw(seed);
    std::bernoulli_distribution hit(rate);
    std::uniform_real_distribution<double> within(0.05, 0.95);
    switch (kind) {
    case Kind::replyCorruption: plan.misoFlip = rate; break;
    case Kind::replyDropped: plan.misoDrop = rate; break;
    case Kind::frameCorruption: plan.mosiFlip = rate; break;
    case Kind::chipResets:
        for (int pass = 0; pass < kPasses; ++pass)
            if (hit(draw)) plan.chipResets.push_back((pass + within(draw)) * kPassSeconds);
        break;
    case Kind::unplugging:
        for (int pass = 0; pass < kPasses; ++pass) {
            if (!hit(draw)) continue;
            const double off = (pass + within(draw)) * kPassSeconds;
            plan.chipAbsent.push_back({off, off + kPassSeconds * within(draw)});
        }
        break;
    }
    return plan;
}

void expectFixedLines(const std::vector<protocol::DistanceLine> &lines)
{
    // Seven characters: one digit and five decimals, or two digits and four.
    static const std::regex number(R"([0-9]\.[0-9]{5}|[0-9]{2}\.[0-9]{4})");
    ASSERT_EQ(lines.size(), size_t(kPasses));
    for (const protocol::DistanceLine &line : lines) {
        ASSERT_EQ(line.bytes.size(), protocol::kLineBytes);
        EXPECT_EQ(line.bytes.substr(0, kLabel.size()), kLabel);
        EXPECT_TRUE(std::regex_match(protocol::numberField(line), number)) << "'" << protocol::numberField(line) << "'";
    }
}

std::string bytesOf(const std::vector<protocol::DistanceLine> &lines)
{
    std::string all;
    for (const protocol::DistanceLine &line : lines) all += line.bytes;
    return all;
}

TEST(FaultCampaign, TheLoopHoldsUpUnderEveryWireFaultAlikeInSimulationAndImage)
{
    const emu::Image image = emu::Image::fromFile(emu::defaultElfPath());
    sim::RunEngine engine;
    uint64_t injected = 0;
    for (Kind kind :
         {Kind::replyCorruption, Kind::replyDropped, Kind::frameCorruption, Kind::chipResets, Kind::unplugging}) {
        for (double rate : {0.01, 0.10, 0.50}) {
            for (uint64_t seed : {1u, 7u, 42u, 2026u, 90210u}) {
                SCOPED_TRACE(std::string(kindName(kind)) + " at " + std::to_string(rate) + ", seed " +
                             std::to_string(seed));
                const sim::WireFaultPlan plan = planFor(kind, rate, seed);

                // One setup, read by both runners.
                sim::RunSetup setup;
                setup.lines = kPasses;
                setup.faults = plan;
                const sim::RunReport host = engine.run(setup);
                ASSERT_TRUE(host.finished()) << sim::formatReport(host);
                expectFixedLines(host.lines);

                emu::Emulator emulator(image, setup);
                const sim::RunReport r = emulator.run();
                ASSERT_TRUE(r.finished()) << sim::formatReport(r);
                expectFixedLines(r.lines);
                EXPECT_TRUE(r.core->stackWithinReserve()) << sim::formatReport(r);
                EXPECT_EQ(r.core->strayWrites.count, 0u) << sim::formatReport(r);
                EXPECT_TRUE(r.sound());

                EXPECT_EQ(bytesOf(r.lines), bytesOf(host.lines));
                const sim::WireFaultCounts &a = r.injected;
                injected += a.misoFlips + a.misoDrops + a.mosiFlips + a.chipResets + a.chipAbsences;
            }
        }
    }
    EXPECT_GT(injected, 500u) << "the campaign must inject faults to mean anything";
}

}  // namespace
