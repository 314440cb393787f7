// The cross-built image itself on the emulated board: its start-up, the board configuration it
// leaves in the registers, the pacing of both lines in exact timing, its memory use, and the
// lines of several scenes against the host simulation of the same sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "emu/emulator.h"
#include "firmware/board/board_config.h"
#include "platform/mspm0c110x/regs.h"
#include "protocol/expected.h"
#include "sim/run_engine.h"
#include "sim/scene_file.h"
#include "tests/sim/shipped_scene.h"

namespace {

using emu::Timing;
using protocol::Bytes;

const emu::Image &image()
{
    static const emu::Image loaded = emu::Image::fromElf(emu::defaultElfPath());
    return loaded;
}

sim::RunSetup setupFor(Timing timing, int lines, sim::Scene scene = {{1.2}},
                       sim::ChipPresence chip = sim::ChipPresence::ok)
{
    sim::RunSetup setup;
    setup.core.timing = timing;
    setup.lines = lines;
    setup.scene = std::move(scene);
    setup.chip = chip;
    return setup;
}

struct ImageRun {
    sim::RunReport report;
    std::vector<simboard::SpiTransfer> spi;
    Bytes mosi, miso;
};

// The line of a report that `label` ("\n  chip ") begins, or nothing.
std::string reportLine(const std::string &report, const std::string &label)
{
    const size_t at = report.find(label);
    if (at == std::string::npos) return "";
    return report.substr(at + 1, report.find('\n', at + 1) - at - 1);
}

ImageRun runImage(const sim::RunSetup &setup)
{
    emu::Emulator e(image(), setup);
    ImageRun run;
    run.report = e.run();
    run.spi = e.board().spi().log();
    for (const simboard::SpiTransfer &t : run.spi) {
        run.mosi.push_back(t.mosi);
        run.miso.push_back(t.miso);
    }
    return run;
}

TEST(ImageStartUp, LinkAndLinesByteExact)
{
    const int passes = 2;
    const ImageRun run = runImage(setupFor(Timing::exact, passes));
    const sim::RunReport &r = run.report;
    ASSERT_TRUE(r.finished()) << sim::formatReport(r);
    // The run stops in the wait after the last line's last character: no further pass has begun.
    EXPECT_EQ(run.mosi, protocol::linkFromReset(passes));
    ASSERT_EQ(r.lines.size(), size_t(passes));
    for (const protocol::DistanceLine &line : r.lines) EXPECT_EQ(line.bytes, protocol::lineShowing("1.19981"));
    EXPECT_EQ(r.uartBytes.size(), 37u * passes) << "nothing on the UART but the lines";
    EXPECT_EQ(r.chip.protocolErrors(), 0u);
    EXPECT_EQ(r.chip.earlyRequests, 0u);
    EXPECT_EQ(r.chip.measurementsCompleted, unsigned(passes));
    EXPECT_EQ(r.spi.overruns, 0u);
    EXPECT_EQ(r.uart.overlaps, 0u);
    EXPECT_EQ(r.bus.unmodelled, 0u);
    // Every register used as the part allows: keyed, powered, no read-only one written, and each
    // peripheral configured before it is enabled (its start-up enables each one last).
    for (simboard::RegisterRule rule : simboard::kRegisterRuleList)
        EXPECT_EQ(r.bus.count(rule), 0u) << sim::describeRegisterRule(r.bus, rule);
    // The closed form stands for nearly all of the delay loop's passes: about a thousand
    // instructions of a pass run, some thirty million are charged.
    EXPECT_GT(r.core->chargedPerPass(), 10000 * r.core->executedPerPass());
}

// A debugger's reset restarts the board's time and counters: the report counts from the last reset,
// as they do, says so, and keeps the lines and time before it; a count of one reads singular.
TEST(ImageReset, TheReportCountsFromTheLastResetAndInAll)
{
    emu::Emulator e(image(), setupFor(Timing::exact, 3));
    e.runFor(static_cast<uint64_t>(4.0 * protocol::kCpuHz));  // two lines, into the third pass
    e.reset();
    const sim::RunReport r = e.run();
    ASSERT_TRUE(r.finished()) << sim::formatReport(r);
    EXPECT_EQ(r.lineCount, 3u);
    EXPECT_EQ(r.resets.count, 1u);
    EXPECT_EQ(r.resets.linesBefore, 2u);
    EXPECT_GE(r.resets.secondsBefore, 4.0);
    EXPECT_LT(r.resets.secondsBefore, 4.1) << "the run stops within the delay block it is in";
    EXPECT_EQ(r.chip.measurementsCompleted, 1u) << "the chip model counts from its power-up";
    const std::string text = sim::formatReport(r);
    char head[160];
    std::snprintf(head, sizeof head,
                  "1 line in 1.894 s of virtual time since the last reset, 3 lines in %.3f s in all (1 reset), exact "
                  "timing",
                  r.resets.secondsBefore + r.seconds);
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_NE(text.find(" 0 early requests, 1 measurement\n"), std::string::npos) << text;
}

// Exact timing charges the image's delay loop by its closed form; running the loop instead puts
// every SPI byte and every character at the same cycle, with the same count of instructions.
TEST(ImageExactTiming, ClosedFormAndLoopGiveTheSameCyclesAndBytes)
{
    const ImageRun closed = runImage(setupFor(Timing::exact, 2));
    const ImageRun loop = runImage(setupFor(Timing::exactLoop, 2));
    ASSERT_TRUE(closed.report.finished()) << sim::formatReport(closed.report);
    ASSERT_TRUE(loop.report.finished());
    EXPECT_TRUE(closed.report.core->delayByClosedForm) << closed.report.core->closedFormRefusal;
    EXPECT_FALSE(loop.report.core->delayByClosedForm);
    EXPECT_EQ(closed.report.cycles, loop.report.cycles);
    EXPECT_EQ(closed.report.core->delayCycles, loop.report.core->delayCycles);
    EXPECT_EQ(closed.report.core->instructions.charged, loop.report.core->instructions.charged);
    EXPECT_EQ(loop.report.core->instructions.executed, loop.report.core->instructions.charged);
    EXPECT_EQ(closed.report.core->cyclesPerPass(), loop.report.core->cyclesPerPass());
    ASSERT_EQ(closed.spi.size(), loop.spi.size());
    for (size_t i = 0; i < loop.spi.size(); ++i) {
        EXPECT_EQ(closed.spi[i].start, loop.spi[i].start) << i;
        EXPECT_EQ(closed.spi[i].mosi, loop.spi[i].mosi) << i;
        EXPECT_EQ(closed.spi[i].miso, loop.spi[i].miso) << i;
    }
    ASSERT_EQ(closed.report.uartBytes.size(), loop.report.uartBytes.size());
    for (size_t i = 0; i < loop.report.uartBytes.size(); ++i) {
        EXPECT_EQ(closed.report.uartBytes[i].value, loop.report.uartBytes[i].value) << i;
        EXPECT_EQ(closed.report.uartBytes[i].seconds, loop.report.uartBytes[i].seconds) << i;
    }
    EXPECT_EQ(closed.report.core->lowestStackPointer, loop.report.core->lowestStackPointer);
}

// The moment the driver first talks: everything SYSCFG_DL_init set is in force.
TEST(ImageStartUp, BoardConfigurationInTheRegisters)
{
    sim::RunSetup setup = setupFor(Timing::exact, 1);
    setup.core.traceAccesses = true;
    emu::Emulator e(image(), setup);
    e.machine().pauseAfterWrite(mspm0::kSpi0Base + mspm0::spi::TXDATA);
    e.go();
    ASSERT_FALSE(e.machine().faulted()) << e.machine().faults().front().text;
    ASSERT_EQ(e.board().spi().log().size(), 1u);
    simboard::Board &b = e.board();

    const simboard::UartSettings u = b.uart().settings();
    EXPECT_EQ(u.ibrd, BOARD_UART0_BAUD_INTEGER);
    EXPECT_EQ(u.fbrd, BOARD_UART0_BAUD_FRACTION);
    EXPECT_EQ(u.wordLength, 8u);
    EXPECT_EQ(u.parity, simboard::UartParity::none);
    EXPECT_EQ(u.stopBits, 1u);
    EXPECT_EQ(u.oversampling, BOARD_UART0_SAMPLES_PER_BIT);
    EXPECT_EQ(u.mode, 0u);
    EXPECT_FALSE(u.rts || u.cts || u.fifo);
    EXPECT_TRUE(u.enabled && u.txEnabled && u.rxEnabled);
    EXPECT_EQ(u.clock, simboard::UartClock::busclk);
    EXPECT_NEAR(u.baudRate, BOARD_UART0_BAUD_RATE, 1e-6);

    // The divisors were written before the line-control write that latches them.
    const auto &acc = e.machine().accesses();
    auto lastWrite = [&](uint32_t address) {
        long at = -1;
        for (size_t i = 0; i < acc.size(); ++i)
            if (acc[i].write && acc[i].address == address) at = long(i);
        return at;
    };
    const uint32_t uart = mspm0::kUart0Base;
    ASSERT_GE(lastWrite(uart + mspm0::uart::IBRD), 0);
    EXPECT_LT(lastWrite(uart + mspm0::uart::IBRD), lastWrite(uart + mspm0::uart::LCRH));
    EXPECT_LT(lastWrite(uart + mspm0::uart::FBRD), lastWrite(uart + mspm0::uart::LCRH));
    EXPECT_LT(lastWrite(uart + mspm0::uart::LCRH), lastWrite(uart + mspm0::uart::CTL0)) << "enabled last";

    const simboard::SpiSettings s = b.spi().settings();
    EXPECT_TRUE(s.controller);
    EXPECT_EQ(s.frameFormat, 0u) << "Motorola 3-wire";
    EXPECT_TRUE(s.polarity);
    EXPECT_FALSE(s.phase);
    EXPECT_EQ(s.dataBits, 8u);
    EXPECT_FALSE(s.msbFirst);
    EXPECT_FALSE(s.parity);
    EXPECT_EQ(s.scr, BOARD_SPI0_SERIAL_CLOCK_DIVIDER);
    EXPECT_EQ(s.rxFifoThreshold, 2u) << "half full";
    EXPECT_EQ(s.txFifoThreshold, 2u) << "half empty";
    EXPECT_TRUE(s.enabled);
    EXPECT_TRUE(s.busClock);
    EXPECT_NEAR(s.bitRate, 1e6, 1e-3);

    // The nine pins; every other entry untouched.
    struct Pin {
        unsigned pincm, function;
        bool output;
    };
    const Pin pins[] = {{28, 5, true}, {27, 3, false}, {12, 3, true}, {19, 3, true}, {5, 3, false},
                        {3, 1, true},  {18, 1, true},  {24, 1, true}, {29, 1, true}};
    for (unsigned n = 1; n <= mspm0::iomux::kEntries; ++n) {
        SCOPED_TRACE("PINCM" + std::to_string(n));
        const Pin *pin = nullptr;
        for (const Pin &p : pins)
            if (p.pincm == n) pin = &p;
        const simboard::PinConfig c = b.iomux().pin(n);
        if (!pin) {
            EXPECT_EQ(b.iomux().pincm(n), 0u);
            continue;
        }
        EXPECT_EQ(c.function, pin->function);
        EXPECT_TRUE(c.connected);
        EXPECT_EQ(c.inputEnabled, !pin->output);
    }

    // The static-high outputs: latch first, then the drivers, and no other output ever.
    constexpr uint32_t kStaticHigh = 0x10820004;
    const auto &changes = b.gpio().changes();
    ASSERT_FALSE(changes.empty());
    for (const simboard::GpioChange &c : changes) {
        EXPECT_EQ(c.doe & ~kStaticHigh, 0u);
        EXPECT_EQ(c.doe & ~c.dout, 0u) << "an enabled output drove low";
    }
    EXPECT_EQ(b.gpio().doe(), kStaticHigh);
    EXPECT_EQ(b.gpio().drivenHigh(), kStaticHigh);

    // Nothing went astray on the way: every write keyed and powered.
    EXPECT_EQ(b.counters().keyless, 0u);
    EXPECT_EQ(b.counters().unpowered, 0u);
    EXPECT_EQ(b.uart().counters().refused, 0u);
    EXPECT_EQ(b.spi().counters().refused, 0u);
}

bool within(double value, double nominal, double fraction) { return std::fabs(value - nominal) <= nominal * fraction; }

// With every instruction charged, the image's own waits pace the link and the line.
TEST(ImageExactTiming, WaitsPaceBothLines)
{
    sim::RunSetup setup = setupFor(Timing::exact, 1);
    setup.core.traceAccesses = true;
    emu::Emulator e(image(), setup);
    const sim::RunReport r = e.run();
    ASSERT_TRUE(r.finished()) << sim::formatReport(r);
    const std::vector<simboard::SpiTransfer> spi = e.board().spi().log();
    const std::vector<emu::DelayCall> &delays = e.machine().delayCalls();
    const size_t startUp = 35 + 46;
    ASSERT_EQ(spi.size(), startUp + protocol::passFrames().size());

    // The wait the image makes after a character: the first delay call once it was written.
    auto waitAfter = [&delays](uint64_t cycle) -> const emu::DelayCall * {
        for (const emu::DelayCall &d : delays)
            if (d.entry >= cycle) return &d;
        return nullptr;
    };
    for (size_t i = 0; i + 1 < spi.size(); ++i) {
        SCOPED_TRACE("SPI byte " + std::to_string(i));
        const simboard::SpiTransfer &cur = spi[i], &next = spi[i + 1];
        const emu::DelayCall *wait = waitAfter(cur.start);
        ASSERT_NE(wait, nullptr);
        EXPECT_EQ(wait->requested, protocol::kByteGapCycles);
        EXPECT_TRUE(within(double(wait->cycles), protocol::kByteGapCycles, 0.02)) << wait->cycles;
        // No byte is written while the previous one is still shifting.
        EXPECT_GE(double(next.start), cur.start + 8 * cur.bitCycles);
        const double spacing = double(next.start - cur.start);
        if (i + 1 == 35) EXPECT_TRUE(within(spacing, protocol::kThresholdWriteWaitCycles, 0.001)) << spacing;
        else if (i + 1 == startUp) EXPECT_TRUE(within(spacing, protocol::kEepromWriteWaitCycles, 0.001)) << spacing;
        else if (i + 1 == startUp + 4) EXPECT_TRUE(within(spacing, protocol::kMeasuringWaitCycles, 0.001)) << spacing;
        else EXPECT_GE(spacing, double(protocol::kByteGapCycles));
    }
    const emu::DelayCall *measuring = waitAfter(waitAfter(spi[startUp + 3].start)->entry + 1);
    ASSERT_NE(measuring, nullptr);
    EXPECT_EQ(measuring->requested, protocol::kMeasuringWaitCycles);
    EXPECT_TRUE(within(double(measuring->cycles), protocol::kMeasuringWaitCycles, 0.001)) << measuring->cycles;

    const auto &uart = r.uartBytes;
    ASSERT_EQ(uart.size(), 37u);
    for (size_t i = 0; i < uart.size(); ++i) {
        SCOPED_TRACE("UART character " + std::to_string(i));
        const uint64_t written =
            uint64_t(uart[i].seconds * protocol::kCpuHz + 0.5) - uint64_t(protocol::kUartCharCycles);
        const emu::DelayCall *wait = waitAfter(written);
        ASSERT_NE(wait, nullptr);
        EXPECT_EQ(wait->requested, protocol::kCharGapCycles);
        EXPECT_TRUE(within(double(wait->cycles), protocol::kCharGapCycles, 0.01)) << wait->cycles;
        if (i > 0) {
            const double spacing = (uart[i].seconds - uart[i - 1].seconds) * protocol::kCpuHz;
            EXPECT_TRUE(within(spacing, protocol::kCharGapCycles, 0.01)) << spacing;
        }
    }
    EXPECT_EQ(r.spi.overruns, 0u);
    EXPECT_EQ(r.uart.overlaps, 0u);
    EXPECT_TRUE(r.core->stackWithinReserve());
    EXPECT_EQ(r.core->strayWrites.count, 0u);
}

// Five passes through every path the loop takes: the stack stays in its reserve and only the
// statics and the stack are ever written.
TEST(ImageMemory, StackWithinReserveAndOnlyStaticsAndStackWritten)
{
    const ImageRun run = runImage(setupFor(Timing::exact, 5));
    const sim::RunReport &r = run.report;
    ASSERT_TRUE(r.finished());
    ASSERT_NE(r.core->stackLimit, 0u) << "the image names its stack reserve";
    EXPECT_EQ(r.core->stackTop, 0x20000400u);
    EXPECT_GE(r.core->lowestStackPointer, r.core->stackLimit) << sim::formatReport(r);
    EXPECT_LT(r.core->lowestStackPointer, r.core->stackTop) << "the stack was used at all";
    EXPECT_EQ(r.core->strayWrites.count, 0u) << sim::formatReport(r);
    EXPECT_GE(r.core->staticsEnd - r.core->staticsBegin, 200u);
    EXPECT_GE(r.core->sramBytesWritten, r.core->staticsEnd - r.core->staticsBegin) << "every static is initialised";
    EXPECT_TRUE(r.sound());
}

// The same scenes on the host simulation and on the image give the same lines and link bytes.
TEST(ImageScenes, LinesEqualTheHostSimulation)
{
    struct Case {
        const char *name;
        std::vector<sim::SceneObject> scene;
        sim::ChipPresence chip;
        const char *digits;
    };
    const Case cases[] = {
        {"near", {{0.25}}, sim::ChipPresence::ok, nullptr},
        {"1.2 m", {{1.2}}, sim::ChipPresence::ok, "1.19981"},
        {"nearest of two", {{3.0}, {0.7}}, sim::ChipPresence::ok, "0.70006"},
        {"beyond 10 m", {{12.0}}, sim::ChipPresence::ok, "11.2390"},
        {"no chip, line high", {{1.2}}, sim::ChipPresence::absentHigh, "11.2390"},
        {"no chip, line low", {{1.2}}, sim::ChipPresence::absentLow, "0.00000"},
    };
    static sim::RunEngine engine;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One setup, read by both runners.
        const sim::RunSetup setup = setupFor(Timing::exact, 2, c.scene, c.chip);
        const sim::RunReport host = engine.run(setup);
        ASSERT_TRUE(host.finished());

        const ImageRun run = runImage(setup);
        ASSERT_TRUE(run.report.finished()) << sim::formatReport(run.report);
        ASSERT_EQ(run.report.lines.size(), host.lines.size());
        for (size_t i = 0; i < host.lines.size(); ++i) EXPECT_EQ(run.report.lines[i].bytes, host.lines[i].bytes);
        if (c.digits) {
            EXPECT_EQ(run.report.lines[0].bytes, protocol::lineShowing(c.digits));
        }
        Bytes hostMosi;
        for (const simboard::SpiTransfer &t : host.spiTransfers) hostMosi.push_back(t.mosi);
        EXPECT_EQ(run.mosi, hostMosi);
        EXPECT_EQ(run.report.chip.protocolErrors(), host.chip.protocolErrors());
        // One report: the runners' shared lines read alike, the core's lines only from the emulator.
        const std::string hostText = sim::formatReport(host), imageText = sim::formatReport(run.report);
        for (const char *label : {"\n  chip ", "\n  faults "}) {
            EXPECT_EQ(reportLine(imageText, label), reportLine(hostText, label)) << hostText << imageText;
            EXPECT_FALSE(reportLine(hostText, label).empty()) << label;
        }
        for (const char *label : {"\n  image ", "\n  cycles ", "\n  stack "}) {
            EXPECT_FALSE(reportLine(imageText, label).empty()) << label;
            EXPECT_TRUE(reportLine(hostText, label).empty()) << hostText;
        }
    }
}

// One scene of one object at time of flight t: the image's line equals the host simulation's, and
// its number field is what the host's FPU gives for the time of flight the chip model sent.
void expectSweepPoint(Timing timing, unsigned t)
{
    SCOPED_TRACE(std::string(emu::timingName(timing)) + ", " + std::to_string(t) + " us");
    static sim::RunEngine engine;
    const std::vector<sim::SceneObject> scene = {{t * 343e-6 / 2}};  // the model rounds 2 d / 343 m/s to 1 us
    const ImageRun run = runImage(setupFor(timing, 1, scene));
    ASSERT_TRUE(run.report.finished()) << sim::formatReport(run.report);
    ASSERT_EQ(run.report.lines.size(), 1u);
    // The time of flight is the reply's first two bytes, clocked in by the pass's last five fillers.
    ASSERT_GE(run.miso.size(), protocol::passFrames().size());
    const size_t reply = run.miso.size() - 5;
    ASSERT_EQ(run.miso[reply] * 256u + run.miso[reply + 1], t);
    EXPECT_EQ(run.report.lines[0].bytes, protocol::lineShowing(protocol::distanceText(t)));

    sim::RunSetup hostSetup;
    hostSetup.scene = scene;
    hostSetup.lines = 1;
    const sim::RunReport host = engine.run(hostSetup);
    ASSERT_TRUE(host.finished());
    ASSERT_EQ(host.lines.size(), 1u);
    EXPECT_EQ(run.report.lines[0].bytes, host.lines[0].bytes);
}

// Scenes over the whole range of times of flight, the worked examples among them.
TEST(ImageScenes, DistanceSweep)
{
    for (unsigned t : {0u, 1u, 2u, 3u, 59u, 60u, 61u, 3000u, 3001u, 6997u, 6998u, 58310u, 65534u, 65535u}) {
        expectSweepPoint(Timing::exact, t);
    }
    for (unsigned t = 97; t < 65535; t += 211) expectSweepPoint(Timing::exact, t);
}

// Faults drawn from one seed hit the same bytes on the image as in the host simulation: the same
// lines, the same counts.
TEST(ImageScenes, WireFaultsGiveTheHostSimulationsBytes)
{
    sim::WireFaultPlan plan;
    plan.seed = 2026;
    plan.misoFlip = 0.1;
    plan.misoDrop = 0.05;
    plan.mosiFlip = 0.02;
    plan.chipResets = {5.0};
    plan.chipAbsent = {{12.0, 14.0}};
    const int lines = 10;
    sim::RunEngine engine;
    sim::RunSetup hostSetup;
    hostSetup.lines = lines;
    hostSetup.faults = plan;
    const sim::RunReport host = engine.run(hostSetup);
    ASSERT_TRUE(host.finished());
    sim::RunSetup setup = setupFor(Timing::exact, lines);
    setup.faults = plan;
    const ImageRun run = runImage(setup);
    ASSERT_TRUE(run.report.finished()) << sim::formatReport(run.report);
    ASSERT_EQ(run.report.lines.size(), host.lines.size());
    for (size_t i = 0; i < host.lines.size(); ++i) EXPECT_EQ(run.report.lines[i].bytes, host.lines[i].bytes) << i;
    const sim::WireFaultCounts &a = run.report.injected, &b = host.injected;
    EXPECT_EQ(a.misoFlips, b.misoFlips);
    EXPECT_EQ(a.misoDrops, b.misoDrops);
    EXPECT_EQ(a.mosiFlips, b.mosiFlips);
    EXPECT_EQ(a.chipResets, 1u);
    EXPECT_EQ(a.chipAbsences, 1u);
    EXPECT_GT(a.misoFlips + a.misoDrops + a.mosiFlips, 0u);
    EXPECT_EQ(run.report.chip.powerLosses, host.chip.powerLosses);
    EXPECT_EQ(run.report.chip.bytesUnpowered, host.chip.bytesUnpowered);
    EXPECT_EQ(run.report.chip.protocolErrors(), host.chip.protocolErrors());
    EXPECT_NE(sim::formatReport(run.report).find("  wire          injected"), std::string::npos);
}

// The image's lines follow a moving scene as it stood at each pass's burst.
TEST(ImageScenes, AMovingSceneAsItStoodAtEachBurst)
{
    const sim::Scene crossing = sim::parseSceneFile(expected::shippedScene("crossing.csv"));
    emu::Emulator e(image(), setupFor(Timing::exact, 12, crossing));
    const sim::RunReport r = e.run();
    ASSERT_TRUE(r.finished()) << sim::formatReport(r);
    std::vector<double> bursts;
    for (const sim::ChipFrame &f : e.chip().frames())
        if (f.code == protocol::P1BL && f.verdict == protocol::FrameVerdict::ok) bursts.push_back(f.lastByteSeconds);
    ASSERT_EQ(bursts.size(), r.lines.size());
    for (size_t i = 0; i < r.lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        std::vector<sim::SceneObject> at = crossing.at(bursts[i]);
        ASSERT_EQ(at.size(), 2u);
        const double nearest = std::min(at[0].distanceMetres, at[1].distanceMetres);
        const double metres = protocol::metresFromTimeOfFlight(sim::SonviraChip::recordFor({nearest}).timeOfFlightUs);
        const double printed = std::stod(protocol::numberField(r.lines[i]));
        EXPECT_LE(printed, metres);
        EXPECT_GT(printed, metres - 1e-5);
    }
    EXPECT_EQ(r.uartBytes.size(), 12u * 37u);
}

}  // namespace
