// The whole firmware, unchanged, on the simulated board against the chip model.
#include "sim/run_engine.h"

#include "protocol/expected.h"
#include "tests/sim/shipped_scene.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include <vector>
#include "sim/scene_file.h"

namespace {

// The start-up frames, one pass's bytes, the line's label and the waits, as the bench knows them.
using protocol::Bytes;
using protocol::eepromFramePreset0;
using protocol::thresholdFramePreset1;
// The waits are in CPU cycles, the report's UART and line times in seconds; dividing by kCpuHz
// takes one to the other.
constexpr uint64_t kByteGap = protocol::kByteGapCycles;
constexpr uint64_t kCharWait = protocol::kCharGapCycles;
constexpr double kCpuHz = protocol::kCpuHz;
constexpr uint64_t kMeasureWait = protocol::kMeasuringWaitCycles;
// One pass is 12 bytes, in frames of 4, 3 and 5. A printed line is 37 characters: the 30 of the
// label and 7 for the number.
const Bytes kPass = protocol::passFrames();
const std::string kLabel(protocol::labelField());

// Runs one scene until the given number of lines is out. Callers check finished() themselves,
// since a report comes back either way.
sim::RunReport runScene(std::vector<sim::SceneObject> scene, int lines, sim::ChipPresence chip = sim::ChipPresence::ok,
                        sim::ChipFaultHook hook = {})
{
    // One engine serves every call, so each run has to begin from power-on whatever ran before;
    // RunsRepeatFromPowerOn checks this.
    static sim::RunEngine engine;
    sim::RunSetup setup;
    setup.scene = std::move(scene);
    setup.lines = lines;
    setup.chip = chip;
    setup.faultHook = std::move(hook);
    return engine.run(setup);
}

TEST(WholeLoop, LinkCarriesStartUpFramesThenOnePassPerLine)
{
    const int passes = 3;
    sim::RunReport r = runScene({{1.2}}, passes);
    ASSERT_TRUE(r.finished());
    ASSERT_EQ(r.lines.size(), size_t(passes));

    Bytes expected = thresholdFramePreset1();
    Bytes eeprom = eepromFramePreset0();
    expected.insert(expected.end(), eeprom.begin(), eeprom.end());
    for (int p = 0; p < passes; ++p) expected.insert(expected.end(), kPass.begin(), kPass.end());
    // The run stops in the wait after the last line's last character: no further pass has begun.
    Bytes mosi;
    // Comparing the whole sequence also shows that no byte was sent beyond the expected passes.
    for (const simboard::SpiTransfer &t : r.spiTransfers) mosi.push_back(t.mosi);
    ASSERT_EQ(mosi, expected);

    // Pacing: 500 cycles after every byte; the measuring wait between the pass's two frames.
    const size_t startUp = 35 + 46;
    // Gaps run from the start of one byte to the start of the next, so a wait shows up at the
    // first byte after it. Start-up takes 35 + 46 = 81 bytes: i = 35 opens the EEPROM frame, 81
    // the first pass, 85 its second frame and 93 the next pass.
    for (size_t i = 1; i < r.spiTransfers.size(); ++i) {
        uint64_t gap = r.spiTransfers[i].start - r.spiTransfers[i - 1].start;
        // For i below startUp this unsigned subtraction wraps, so inPass means something only once
        // i has reached startUp; the branches that use it test i first.
        size_t inPass = (i - startUp) % kPass.size();
        if (i == 35) EXPECT_EQ(gap, kByteGap + protocol::kThresholdWriteWaitCycles) << "threshold wait";
        else if (i == startUp) EXPECT_EQ(gap, kByteGap + protocol::kEepromWriteWaitCycles) << "EEPROM wait";
        else if (i > startUp && inPass == 4) EXPECT_EQ(gap, kByteGap + kMeasureWait) << i;
        else if (i > startUp && inPass == 0) EXPECT_GT(gap, 37 * kCharWait) << i;
        else EXPECT_EQ(gap, kByteGap) << i;
    }

    // Each line follows its own pass's result readout and comes before the next pass.
    for (int p = 0; p < passes; ++p) {
        // For p = 0 this is index 81 + 12 - 1 = 92, the last byte of the first pass.
        const simboard::SpiTransfer &lastFiller = r.spiTransfers[startUp + (p + 1) * kPass.size() - 1];
        double readoutDone = (lastFiller.start + kByteGap) / kCpuHz;
        double lineStart = r.uartBytes[37 * p].seconds;
        EXPECT_GT(lineStart, readoutDone);
        // The last line has no pass after it to compare with.
        if (p + 1 < passes) {
            EXPECT_LT(r.lines[p].seconds, r.spiTransfers[startUp + (p + 1) * kPass.size()].start / kCpuHz);
        }
        EXPECT_EQ(r.lines[p].bytes, kLabel + "1.19981");
    }

    EXPECT_EQ(r.chip.protocolErrors(), 0u);
    EXPECT_EQ(r.chip.earlyRequests, 0u);
    // Two start-up frames and two more in each pass: 8 for three passes.
    EXPECT_EQ(r.chip.framesOk, 2u + 2u * passes);
    EXPECT_EQ(r.chip.measurementsCompleted, unsigned(passes));
    EXPECT_EQ(r.chip.repliesSent, unsigned(passes));
    EXPECT_EQ(r.spi.overruns, 0u);
    EXPECT_EQ(r.uart.overlaps, 0u);
    // The variable keeps the full double; only the printed text is cut to 1.19981.
    EXPECT_DOUBLE_EQ(r.lastDistance, 1.1998139999999999);
}

TEST(WholeLoop, LineTimesAreWhenTheLastCharacterLeftTheWire)
{
    sim::RunReport r = runScene({{1.2}}, 2);
    ASSERT_EQ(r.uartBytes.size(), 74u);
    const double charSeconds = protocol::kUartCharCycles / kCpuHz;
    for (size_t i = 1; i < r.uartBytes.size(); ++i) {
        // Index 37 is the first character of the second line. The gap before it spans a whole
        // pass, not a single character wait.
        if (i == 37) continue;
        EXPECT_NEAR(r.uartBytes[i].seconds - r.uartBytes[i - 1].seconds, kCharWait / kCpuHz, 1e-9) << i;
    }
    EXPECT_DOUBLE_EQ(r.lines[0].seconds, r.uartBytes[36].seconds);
    EXPECT_DOUBLE_EQ(r.lines[1].seconds, r.uartBytes[73].seconds);
    // The stop comes once the last character's wait has passed.
    EXPECT_NEAR(r.seconds, r.uartBytes[73].seconds - charSeconds + kCharWait / kCpuHz, 1e-9);
}

// The number field is always 7 characters here, so 11.2390 shows four decimals where 1.19981 shows
// five. An absent chip reads like a real result: a line floating high gives the same digits as a
// target beyond range, a line pulled low the same as an empty scene.
TEST(WholeLoop, PrintedDigitsForScenesAndAbsentChip)
{
    struct Case {
        const char *name;
        std::vector<sim::SceneObject> scene;
        sim::ChipPresence chip;
        const char *digits;
    };
    const Case cases[] = {
        {"1.2 m", {{1.2}}, sim::ChipPresence::ok, "1.19981"},
        {"10.0 m: 58309 us", {{10.0}}, sim::ChipPresence::ok, "9.99982"},
        {"nearest of two", {{3.0}, {0.7}}, sim::ChipPresence::ok, "0.70006"},
        {"beyond range saturates", {{12.0}}, sim::ChipPresence::ok, "11.2390"},
        {"empty scene", {}, sim::ChipPresence::ok, "0.00000"},
        {"no chip, line floating high", {{1.2}}, sim::ChipPresence::absentHigh, "11.2390"},
        {"no chip, line pulled low", {{1.2}}, sim::ChipPresence::absentLow, "0.00000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::RunReport r = runScene(c.scene, 2, c.chip);
        ASSERT_TRUE(r.finished());
        ASSERT_EQ(r.lines.size(), 2u);
        // Both lines are compared, so the first pass after power-on has to be as good as the
        // second.
        for (const protocol::DistanceLine &line : r.lines) EXPECT_EQ(line.bytes, kLabel + c.digits);
        EXPECT_EQ(r.spi.overruns, 0u);
        EXPECT_EQ(r.chip.protocolErrors(), 0u);
        EXPECT_EQ(r.chip.earlyRequests, 0u);
        if (c.chip != sim::ChipPresence::ok) {
            EXPECT_EQ(r.chip.framesOk, 0u);  // nobody listened
        }
    }
}

TEST(WholeLoop, FaultHookReachesTheChip)
{
    // The first burst-and-listen frame (the chip's third frame) arrives with a broken checksum:
    // no measurement, so the first readout gets the empty power-up result.
    sim::RunReport r = runScene({{1.2}}, 2, sim::ChipPresence::ok, [](sim::ChipByteEvent &e) {
        // Frames and positions count from 0. Sequence 2 follows the two start-up frames, and
        // position 3 is the last byte of the 4-byte frame. Only this one frame matches, so the
        // second pass measures normally.
        if (e.direction == sim::ChipByteEvent::Direction::toChip && e.frameSequence == 2 && e.position == 3)
            e.value = 0x00;
    });
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0].bytes, kLabel + "0.00000");
    EXPECT_EQ(r.lines[1].bytes, kLabel + "1.19981");
    EXPECT_EQ(r.chip.badChecksums, 1u);
    EXPECT_EQ(r.chip.protocolErrors(), 1u);
}

// Each line shows the scene as it stood when its pass's burst-and-listen frame ended.
TEST(MovingScene, EachLineShowsTheSceneAtItsBurst)
{
    const sim::Scene walk = sim::parseSceneFile(expected::shippedScene("walk.csv"));
    // The test has its own engine because it reads the chip's frame log after the run, which
    // runScene does not hand out.
    static sim::RunEngine engine;
    sim::RunSetup setup;
    setup.scene = walk;
    setup.lines = 18;
    const sim::RunReport r = engine.run(setup);
    ASSERT_TRUE(r.finished());
    std::vector<double> bursts;
    // Only accepted burst-and-listen frames count. There has to be one per line, since bursts[i]
    // is paired with line i below.
    for (const sim::ChipFrame &f : engine.chip().frames())
        if (f.code == protocol::P1BL && f.verdict == protocol::FrameVerdict::ok) bursts.push_back(f.lastByteSeconds);
    ASSERT_EQ(bursts.size(), r.lines.size());
    std::set<std::string> shown;
    for (size_t i = 0; i < r.lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        const std::vector<sim::SceneObject> at = walk.at(bursts[i]);
        ASSERT_EQ(at.size(), 1u);
        // The expected value goes through the chip's time of flight rather than straight from the
        // scene's distance, because the two differ slightly: the target at 4 m prints as 4.00006.
        const double metres = protocol::metresFromTimeOfFlight(sim::SonviraChip::recordFor(at[0]).timeOfFlightUs);
        const double printed = std::stod(protocol::numberField(r.lines[i]));
        // Printing cuts and does not round, so the text is never above the value and less than
        // 0.00001 below it.
        EXPECT_LE(printed, metres);
        EXPECT_GT(printed, metres - 1e-5) << "cut to five decimals";
        shown.insert(protocol::numberField(r.lines[i]));
    }
    EXPECT_GE(shown.size(), 14u) << "the target moved";
    EXPECT_EQ(protocol::numberField(r.lines.front()), "4.00006");
    // The set orders text, not numbers. Its first element is the nearest reading because the
    // readings here have one digit before the point.
    EXPECT_EQ(*shown.begin(), "0.29978") << "nearest";
}

// Sets no scene, so the setup's default one is used; undisturbed lines print 1.19981.
sim::RunReport runFaults(const sim::WireFaultPlan &plan, int lines)
{
    static sim::RunEngine engine;
    sim::RunSetup setup;
    setup.lines = lines;
    setup.faults = plan;
    return engine.run(setup);
}

// Joins the sent characters without their times, so two runs compare equal when their text is the
// same.
std::string uartText(const sim::RunReport &r)
{
    std::string s;
    for (const sim::TimedByte &b : r.uartBytes) s += static_cast<char>(b.value);
    return s;
}

// Each fault on the wire: injected as drawn, seen by the chip as such, and the firmware keeps its
// loop, one whole line a pass; the same seed gives the same bytes, another seed other faults.
TEST(WireFaults, EachFaultIsCountedAndTheLoopGoesOn)
{
    struct Case {
        const char *name;
        sim::WireFaultPlan plan;
        std::function<void(const sim::RunReport &)> check;
    };
    // The seed is set before the case's own changes, so each case draws its faults from seed 11
    // unless it sets another.
    auto plan = [](auto set) {
        sim::WireFaultPlan p;
        p.seed = 11;
        set(p);
        return p;
    };
    // This has to stay a constant known at compile time: the check lambdas read it without
    // capturing it.
    const int lines = 12;
    const Case cases[] = {
        {"MISO bit flips", plan([](auto &p) { p.misoFlip = 0.2; }),
         [](const sim::RunReport &r) {
             EXPECT_GT(r.injected.misoFlips, 0u);
             // The plan's count of flips and the chip's count of altered bytes are kept apart;
             // their equality shows that each injected flip reached the chip's side as one altered
             // byte.
             EXPECT_EQ(r.chip.bytesAlteredByFault, r.injected.misoFlips);
             EXPECT_EQ(r.chip.protocolErrors(), 0u) << "the chip heard every frame";
             EXPECT_EQ(r.chip.repliesSent, unsigned(lines));
         }},
        {"undriven MISO bytes", plan([](auto &p) { p.misoDrop = 0.2; }),
         [](const sim::RunReport &r) {
             EXPECT_GT(r.injected.misoDrops, 0u);
             EXPECT_EQ(r.chip.bytesDroppedByFault, r.injected.misoDrops);
             EXPECT_GT(r.chip.repliesAbandoned, 0u) << "an answer late by a byte is left unfinished";
             bool high = false;
             for (const simboard::SpiTransfer &t : r.spiTransfers) high |= t.miso == 0xFF;
             EXPECT_TRUE(high) << "an undriven byte reads as the line's pull-up";
         }},
        {"MOSI bit flips", plan([](auto &p) { p.mosiFlip = 0.05; }),
         [](const sim::RunReport &r) {
             EXPECT_GT(r.injected.mosiFlips, 0u);
             EXPECT_EQ(r.chip.bytesAlteredByFault, r.injected.mosiFlips);
             EXPECT_GT(r.chip.protocolErrors(), 0u) << "corrupted frames are rejected";
         }},
        {"chip reset", plan([](auto &p) {
             p.chipResets = {5.0, 100.0};
         }),
         [](const sim::RunReport &r) {
             EXPECT_EQ(r.injected.chipResets, 1u) << "the second lies after the run";
             EXPECT_EQ(r.chip.powerLosses, 1u);
             // A reset costs the chip its power state but no traffic: unlike the absence below, no
             // byte goes by while it is off.
             EXPECT_EQ(r.chip.bytesUnpowered, 0u);
             EXPECT_EQ(r.lines[4].bytes, kLabel + "1.19981") << "the chip measures again after the glitch";
         }},
        {"chip absent", plan([](auto &p) {
             p.chipAbsent = {{8.0, 9.5}};
         }),
         [](const sim::RunReport &r) {
             EXPECT_EQ(r.injected.chipAbsences, 1u);
             EXPECT_EQ(r.chip.powerLosses, 1u);
             // The span from 8.0 to 9.5 s covers the 4 + 3 + 5 = 12 bytes of one pass. That pass
             // is the sixth, so lines[5] alone reads high.
             EXPECT_EQ(r.chip.bytesUnpowered, 4u + 3u + 5u) << "the whole pass inside the span";
             EXPECT_EQ(r.lines[4].bytes, kLabel + "1.19981") << "measured before the span";
             EXPECT_EQ(r.lines[5].bytes, kLabel + "11.2390") << "nobody drives controller-in: it reads high";
             EXPECT_EQ(r.lines[6].bytes, kLabel + "1.19981") << "back from power-up";
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const sim::RunReport r = runFaults(c.plan, lines);
        ASSERT_TRUE(r.finished()) << sim::formatReport(r);
        ASSERT_EQ(r.lines.size(), size_t(lines));
        // The firmware prints a full line whatever it read: 37 * 12 = 444 characters even with
        // faults on the wire.
        EXPECT_EQ(r.uartBytes.size(), 37u * lines);
        for (const protocol::DistanceLine &line : r.lines) EXPECT_EQ(line.bytes.substr(0, 30), kLabel);
        c.check(r);
        EXPECT_TRUE(r.faultsPlanned);
        EXPECT_NE(sim::formatReport(r).find("\n  wire          injected"), std::string::npos);

        // The repeat uses the same engine after a faulty run, so it also shows that no fault state
        // carries over.
        EXPECT_EQ(uartText(runFaults(c.plan, lines)), uartText(r)) << "the same seed, the same bytes";
    }

    sim::WireFaultPlan a;
    a.misoFlip = 0.3;
    a.seed = 1;
    // Copied from a, so the seed is the only difference between the two runs.
    sim::WireFaultPlan b = a;
    b.seed = 2;
    const sim::RunReport ra = runFaults(a, lines), rb = runFaults(b, lines);
    EXPECT_NE(uartText(ra), uartText(rb)) << "another seed, other faults";
    // An empty plan counts as no plan: the flag stays false and the report leaves out its wire
    // line.
    const sim::RunReport clean = runFaults({}, 2);
    EXPECT_FALSE(clean.faultsPlanned);
    EXPECT_EQ(clean.injected.misoFlips + clean.injected.mosiFlips + clean.injected.misoDrops, 0u);
    EXPECT_EQ(sim::formatReport(clean).find("\n  wire "), std::string::npos);
}

TEST(WholeLoop, RunsRepeatFromPowerOn)
{
    sim::RunReport first = runScene({{0.5}}, 1);
    sim::RunReport second = runScene({{0.5}}, 1);
    ASSERT_EQ(first.uartBytes.size(), 37u);
    EXPECT_EQ(second.spiTransfers.size(), first.spiTransfers.size());
    // Equal cycle counts show that the second run took the same time to the cycle, not just that
    // it printed the same text.
    EXPECT_EQ(second.cycles, first.cycles);
    EXPECT_EQ(second.lines[0].bytes, kLabel + "0.49975");
}

}  // namespace
