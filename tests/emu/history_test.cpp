// The board's past for a debugger: back to each instruction it stood at, to each breakpoint and
// watchpoint it met, across its checkpoints and a change made on the way; and on again, the run it
// had, every output given once.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "emu/history.h"
#include "trace/board_trace.h"

namespace {

constexpr uint64_t kSlice = 240000;  // 10 ms of virtual time, as the live run slices it

// Where the core stands: its clock, every register, the SRAM.
struct Standing {
    uint64_t cycle = 0;
    std::array<uint32_t, 17> regs{};
    std::vector<uint8_t> sram;
    bool operator==(const Standing &o) const { return cycle == o.cycle && regs == o.regs && sram == o.sram; }
};

Standing standing(emu::Machine &m)
{
    Standing s;
    s.cycle = m.cycles();
    const emu::CoreRegister numbers[] = {emu::CoreRegister::r0, emu::CoreRegister::r1, emu::CoreRegister::r2,  emu::CoreRegister::r3,  emu::CoreRegister::r4, emu::CoreRegister::r5,
                           emu::CoreRegister::r6, emu::CoreRegister::r7, emu::CoreRegister::r8,  emu::CoreRegister::r9,  emu::CoreRegister::r10, emu::CoreRegister::r11,
                           emu::CoreRegister::r12, emu::CoreRegister::sp, emu::CoreRegister::lr, emu::CoreRegister::pc, emu::CoreRegister::xpsr};
    for (size_t i = 0; i < s.regs.size(); ++i) s.regs[i] = m.reg(numbers[i]);
    s.sram = m.readMemory(emu::kSram.base, emu::kSram.size);
    return s;
}

// What a run gives the world: the bytes and lines its hooks were handed, its trace, its report.
struct Given {
    std::vector<std::pair<double, uint8_t>> bytes;
    std::vector<std::string> lines;
    std::vector<uint64_t> trace;  // every entry of the board's logs, by its start
    std::string report;
};

struct Board {
    explicit Board(const emu::Image &image, int lines, Given &given)
        : emulator(image, setup(lines, given)), history(emulator, emu::kDefaultHistorySeconds)
    {}
    static sim::RunSetup setup(int lines, Given &given)
    {
        sim::RunSetup s;
        s.lines = lines;
        s.keepLogs = false;
        s.faults.seed = 11;  // seeded faults on the wire: their draws are the board's state too
        s.faults.misoFlip = 0.01;
        s.faults.mosiFlip = 0.005;
        s.onUartByte = [&given](const sim::TimedByte &b) { given.bytes.emplace_back(b.seconds, b.value); };
        s.onLine = [&given](const protocol::DistanceLine &l) { given.lines.push_back(protocol::displayLine(l)); };
        return s;
    }
    emu::Emulator emulator;
    emu::History history;
};

void collectTrace(trace::LineLogTaker &taker, emu::Emulator &e, Given &given)
{
    const trace::LineLog log = taker.take(e.board());
    for (const auto &t : log.spi) given.trace.push_back(t.start);
    for (const auto &c : log.uart) given.trace.push_back(c.start);
    for (const auto &c : log.port) given.trace.push_back(c.cycle);
}

std::string reportOf(emu::Emulator &e)
{
    return std::regex_replace(sim::formatReport(e.finish()), std::regex("[0-9.]+ s on the host"), "");
}

// Runs on in slices until a breakpoint or watchpoint stops the core, or the run is over.
emu::DebugStop runToStop(Board &b, trace::LineLogTaker &taker, Given &given)
{
    while (!b.emulator.over()) {
        if (b.emulator.reliving()) b.emulator.relive(kSlice);
        else b.emulator.runFor(kSlice);
        b.history.advanced();
        collectTrace(taker, b.emulator, given);
        if (b.emulator.machine().debugStop().kind != emu::DebugStop::Kind::none) return b.emulator.machine().debugStop();
    }
    return {};
}

const emu::Image &image()
{
    static const emu::Image i = emu::Image::fromElf(RANVALE_IMAGE_NOLTO_ELF);
    return i;
}

uint32_t address(const char *symbol) { return *image().address(symbol) & ~1u; }

TEST(History, StepsBackThroughEachInstructionAndOnAcrossItsCheckpoints)
{
    Given given;
    Board b(image(), 0, given);
    emu::Machine &m = b.emulator.machine();
    // Into the measurement's 200 ms wait, whose passes the closed form stands for going forward.
    m.addBreakpoint(address("DL_Common_delayCycles"));
    trace::LineLogTaker taker;
    while (m.reg(emu::CoreRegister::r0) != 4800000) runToStop(b, taker, given);
    m.removeBreakpoint(address("DL_Common_delayCycles"));
    std::vector<Standing> trail;
    for (int i = 0; i < 40; ++i) {
        trail.push_back(standing(m));
        b.emulator.step();
        b.history.advanced();
    }
    // Out of the wait by its closed form, and on past a checkpoint or two.
    b.emulator.runFor(3 * emu::kCheckpointCycles);
    b.history.advanced();
    ASSERT_GE(b.history.checkpoints(), 2u);
    const Standing later = standing(m);
    ASSERT_TRUE(b.history.stepBack());
    const Standing before = standing(m);
    EXPECT_LT(before.cycle, later.cycle);
    b.emulator.step();
    EXPECT_TRUE(standing(m) == later) << "one step on from one step back";

    // Back to where the wait began, from one call of the routine to the one before; then through
    // the stepped stretch on and back one instruction at a time.
    m.addBreakpoint(address("DL_Common_delayCycles"));
    emu::DebugStop stop;
    while (m.cycles() > trail.front().cycle) ASSERT_TRUE(b.history.continueBack(stop));
    m.removeBreakpoint(address("DL_Common_delayCycles"));
    ASSERT_TRUE(standing(m) == trail.front());
    EXPECT_EQ(m.reg(emu::CoreRegister::r0), 4800000u) << "where the wait began";
    for (size_t i = 1; i < trail.size(); ++i) {
        b.emulator.step();
        ASSERT_TRUE(standing(m) == trail[i]) << "step " << i;
    }
    for (size_t i = trail.size() - 1; i-- > 0;) {
        ASSERT_TRUE(b.history.stepBack());
        ASSERT_TRUE(standing(m) == trail[i]) << "step back to " << i << ", cycle " << trail[i].cycle << ", at "
                                             << m.cycles();
    }
}

TEST(History, ContinuesBackToEachBreakpointAndToTheStoreAWatchpointMet)
{
    Given given;
    Board b(image(), 0, given);
    emu::Machine &m = b.emulator.machine();
    trace::LineLogTaker taker;
    const uint32_t send = address("_Z8uartSendd");
    m.addBreakpoint(send);
    std::vector<uint64_t> hits;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(runToStop(b, taker, given).kind, emu::DebugStop::Kind::breakpoint);
        hits.push_back(m.cycles());
    }
    b.emulator.runFor(kSlice);
    emu::DebugStop stop;
    for (size_t i = hits.size(); i-- > 0;) {
        ASSERT_TRUE(b.history.continueBack(stop));
        EXPECT_EQ(stop.kind, emu::DebugStop::Kind::breakpoint);
        EXPECT_EQ(stop.address, send);
        EXPECT_EQ(m.cycles(), hits[i]) << "hit " << i;
        EXPECT_EQ(m.reg(emu::CoreRegister::pc) & ~1u, send);
    }
    EXPECT_FALSE(b.history.continueBack(stop)) << "no hit before the first";
    EXPECT_EQ(m.cycles(), b.history.begin());
    EXPECT_FALSE(b.history.stepBack());
    m.removeBreakpoint(send);

    // Going back, a watchpoint stops before each store it met, the old value in memory: the
    // start-up's clearing of `distance`, then the first pass's store of it, word by word.
    const uint32_t distance = address("distance");
    m.addWatchpoint(distance, 8, emu::WatchKind::write);
    struct Store {
        uint64_t cycle;
        std::vector<uint8_t> after;
    };
    std::vector<Store> stores;
    double value = 0;
    while (std::abs(value - 1.19981) > 1e-5) {
        ASSERT_EQ(runToStop(b, taker, given).kind, emu::DebugStop::Kind::watchpoint);
        stores.push_back({m.cycles(), m.readMemory(distance, 8)});
        std::memcpy(&value, stores.back().after.data(), sizeof value);
    }
    ASSERT_GE(stores.size(), 2u);
    uint64_t landed = 0;
    for (size_t i = stores.size(); i-- > 0;) {
        ASSERT_TRUE(b.history.continueBack(stop)) << "store " << i;
        EXPECT_EQ(stop.kind, emu::DebugStop::Kind::watchpoint);
        EXPECT_EQ(stop.address, distance);
        EXPECT_LT(m.cycles(), stores[i].cycle);
        if (i > 0) {
            EXPECT_EQ(m.readMemory(distance, 8), stores[i - 1].after) << "store " << i;
        }
        if (i + 1 == stores.size()) {
            // The storing instruction is the next; back from its store is before it again.
            landed = m.cycles();
            b.emulator.step();
            EXPECT_EQ(m.cycles(), stores[i].cycle);
            EXPECT_EQ(m.readMemory(distance, 8), stores[i].after);
            ASSERT_TRUE(b.history.continueBack(stop));
            EXPECT_EQ(m.cycles(), landed);
        }
    }
    EXPECT_FALSE(b.history.continueBack(stop)) << "no store before the clearing";
}

// Back to before a scene changed on the way, and on across it again: the bytes, lines, trace and
// report a run never taken back gives, each given once, the change made again where it was made.
TEST(History, GoingBackAndOnGivesTheRunNeverTakenBack)
{
    const uint32_t send = address("_Z8uartSendd");
    const auto live = [&](bool goBack, Given &given) {
        Board b(image(), 6, given);
        emu::Machine &m = b.emulator.machine();
        trace::LineLogTaker taker;
        m.addBreakpoint(send);
        int hit = 0;
        bool wentBack = false;
        while (runToStop(b, taker, given).kind != emu::DebugStop::Kind::none) {
            ++hit;
            // Made once: going forward across it again, the board takes it from its history.
            if (hit == 2 && !wentBack) {
                b.history.changing();
                b.emulator.chip().setScene({sim::SceneObject{0.5}});
                b.history.changed();
            }
            if (hit == 4 && goBack && !wentBack) {
                wentBack = true;
                emu::DebugStop stop;
                for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.history.continueBack(stop));  // before the change
                for (int i = 0; i < 25; ++i) EXPECT_TRUE(b.history.stepBack());
                for (int i = 0; i < 10; ++i) b.emulator.step();
                hit = 0;
            }
        }
        m.removeBreakpoint(send);
        collectTrace(taker, b.emulator, given);
        given.report = reportOf(b.emulator);
    };
    Given straight, travelled;
    live(false, straight);
    live(true, travelled);
    ASSERT_EQ(straight.lines.size(), 6u);
    EXPECT_NE(straight.lines.front(), straight.lines.back()) << "the scene changed on the way";
    EXPECT_EQ(travelled.lines, straight.lines);
    EXPECT_EQ(travelled.bytes, straight.bytes);
    EXPECT_EQ(travelled.trace, straight.trace);
    EXPECT_EQ(travelled.report, straight.report);
}

TEST(History, KeepsItsBoundAndBeginsAgainAtAResetOrAChangeInThePast)
{
    Given given;
    emu::Emulator e(image(), Board::setup(0, given));
    const double bound = 12;
    emu::History h(e, bound);
    while (e.seconds() < 60) {
        e.runFor(kSlice);
        h.advanced();
    }
    // The oldest checkpoint kept is the last one the bound behind the newest.
    const uint64_t boundCycles = static_cast<uint64_t>(bound * e.board().clock().cpuHz());
    EXPECT_LE(h.checkpoints(), boundCycles / emu::kCheckpointCycles + 2);
    EXPECT_GE(h.begin() + boundCycles + 2 * emu::kCheckpointCycles, e.machine().cycles());
    EXPECT_LE(h.begin() + boundCycles, e.machine().cycles());
    EXPECT_GT(h.bytes(), 0u);

    // A change in the past: what lay after it is gone, and the board lives on from there.
    const size_t before = h.checkpoints();
    ASSERT_TRUE(h.stepBack());
    EXPECT_TRUE(e.reliving());
    EXPECT_TRUE(h.changing());
    h.changed();
    EXPECT_FALSE(e.reliving());
    EXPECT_LE(h.checkpoints(), before + 1);
    EXPECT_FALSE(h.changing()) << "the present now";
    h.changed();

    e.reset();
    h.restart();
    EXPECT_EQ(h.begin(), 0u);
    EXPECT_FALSE(h.stepBack());
    emu::DebugStop stop;
    EXPECT_FALSE(h.continueBack(stop));
}

}  // namespace
