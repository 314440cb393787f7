// Positions in the board's history, on the image: a fresh core run to an instruction boundary by
// its cycle stands exactly where a run stepped instruction by instruction stood (inside the delay
// loop the closed form stands for too), the boundary before one is found, and the run goes on
// from a position as if it had never been positioned.
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "emu/emulator.h"

namespace {

using emu::SeekEnd;
using emu::Timing;

const emu::Image &image()
{
    static const emu::Image loaded = emu::Image::fromElf(emu::defaultElfPath());
    return loaded;
}

sim::RunSetup setupFor(Timing timing, int lines)
{
    sim::RunSetup setup;
    setup.core.timing = timing;
    setup.lines = lines;
    setup.core.traceAccesses = true;
    return setup;
}

constexpr emu::CoreRegister kRegisters[] = {emu::CoreRegister::r0,  emu::CoreRegister::r1,  emu::CoreRegister::r2,  emu::CoreRegister::r3, emu::CoreRegister::r4,
                              emu::CoreRegister::r5,  emu::CoreRegister::r6,  emu::CoreRegister::r7,  emu::CoreRegister::r8, emu::CoreRegister::r9,
                              emu::CoreRegister::r10, emu::CoreRegister::r11, emu::CoreRegister::r12, emu::CoreRegister::sp, emu::CoreRegister::lr,
                              emu::CoreRegister::pc,  emu::CoreRegister::xpsr};

// The core at a boundary: the clock, every register, the flags in the xPSR.
struct State {
    uint64_t cycles = 0;
    std::array<uint32_t, std::size(kRegisters)> regs{};
    bool operator==(const State &o) const { return cycles == o.cycles && regs == o.regs; }
};

State stateOf(emu::Machine &m)
{
    State s;
    s.cycles = m.cycles();
    for (size_t i = 0; i < std::size(kRegisters); ++i) s.regs[i] = m.reg(kRegisters[i]);
    return s;
}

std::string show(const State &s)
{
    std::string text = "cycle " + std::to_string(s.cycles);
    char word[16];
    for (uint32_t r : s.regs) {
        std::snprintf(word, sizeof word, " %08x", r);
        text += word;
    }
    return text;
}

const char *endName(SeekEnd e)
{
    switch (e) {
    case SeekEnd::atBoundary: return "atBoundary";
    case SeekEnd::passed: return "passed";
    case SeekEnd::point: return "point";
    case SeekEnd::ended: return "ended";
    case SeekEnd::behind: return "behind";
    }
    return "?";
}

std::vector<uint8_t> bytesOf(const sim::RunReport &r)
{
    std::vector<uint8_t> b;
    for (const sim::TimedByte &t : r.uartBytes) b.push_back(t.value);
    return b;
}

// What a straight run of the image in exact timing gives, and the boundaries a run that stepped
// instruction by instruction stood at in windows of it (found with the loop run, not its closed
// form, so that its passes are really stepped through).
struct Reference {
    sim::RunReport report;
    std::vector<emu::Access> accesses;
    std::vector<emu::DelayCall> delays;
    std::vector<std::vector<State>> windows;  // each a run of consecutive boundaries
};

constexpr int kLines = 2;

const Reference &reference()
{
    static const Reference ref = [] {
        Reference r;
        emu::Emulator straight(image(), setupFor(Timing::exact, kLines));
        r.report = straight.run();
        r.accesses = straight.machine().accesses();
        r.delays = straight.machine().delayCalls();

        // The longest wait, and a peripheral access before it.
        const emu::DelayCall longest =
            *std::max_element(r.delays.begin(), r.delays.end(),
                              [](const emu::DelayCall &a, const emu::DelayCall &b) { return a.cycles < b.cycles; });
        const uint64_t middle = longest.entry + 4 * (longest.cycles / 8);
        std::vector<uint64_t> starts = {0, longest.entry - 6, middle, longest.entry + longest.cycles - 14};
        for (size_t i = 0; i < r.accesses.size(); i += std::max<size_t>(1, r.accesses.size() / 3))
            if (r.accesses[i].cycle > 8) starts.push_back(r.accesses[i].cycle - 8);
        std::sort(starts.begin(), starts.end());

        emu::Emulator stepped(image(), setupFor(Timing::exactLoop, kLines));
        emu::Machine &m = stepped.machine();
        m.startAtReset();
        for (uint64_t start : starts) {
            if (m.cycles() < start) stepped.runFor(start - m.cycles());  // to the first block at or after it
            std::vector<State> window;
            for (int i = 0; i < 24; ++i) {
                window.push_back(stateOf(m));
                stepped.step();
            }
            window.push_back(stateOf(m));
            r.windows.push_back(window);
        }
        return r;
    }();
    return ref;
}

// The windows hold what the positions must cover: the loop's passes, its last one and the BX LR,
// a taken and an untaken conditional branch, a gap between boundaries.
TEST(Positioning, TheReferenceCoversTheCasesThatMatter)
{
    const Reference &ref = reference();
    ASSERT_TRUE(ref.report.finished());
    const uint32_t delay = *image().address("DL_Common_delayCycles");
    bool taken = false, untaken = false, loop = false, lastPass = false, ret = false, gap = false;
    for (const auto &w : ref.windows) {
        for (size_t i = 0; i + 1 < w.size(); ++i) {
            const uint32_t pc = w[i].regs[15], next = w[i + 1].regs[15];
            const uint64_t cost = w[i + 1].cycles - w[i].cycles;
            gap = gap || cost > 1;
            if (pc == delay + 6) {  // the BCS
                taken = taken || next == delay + 2;
                untaken = untaken || next == delay + 8;
                lastPass = lastPass || next == delay + 8;
            }
            loop = loop || (pc == delay + 4 && w[i].regs[0] > 1000);
            ret = ret || pc == delay + 8;
        }
    }
    EXPECT_TRUE(taken && untaken && loop && lastPass && ret && gap);
}

// Each boundary of every window reached afresh by its cycle, the delay loop's passes by the closed
// form; a cycle between two boundaries passes to the second; the run then ends as the straight one.
TEST(Positioning, AFreshCoreStandsWhereTheSteppedRunStoodAndRunsOnAlike)
{
    const Reference &ref = reference();
    emu::Emulator e(image(), setupFor(Timing::exact, kLines));
    emu::Machine &m = e.machine();
    ASSERT_TRUE(m.delayByClosedForm());
    size_t positions = 0, passes = 0;
    for (const auto &w : ref.windows) {
        for (size_t i = 0; i < w.size(); ++i) {
            if (w[i].cycles < m.cycles()) continue;  // windows may overlap
            if (i > 0 && w[i].cycles - w[i - 1].cycles > 1 && m.cycles() == w[i - 1].cycles) {
                EXPECT_EQ(endName(m.runToCycle(w[i - 1].cycles + 1, false)), std::string("passed"));
                EXPECT_EQ(show(stateOf(m)), show(w[i]));
                ++passes;
            }
            ASSERT_EQ(endName(m.runToCycle(w[i].cycles, false)), std::string("atBoundary")) << show(w[i]);
            ASSERT_EQ(show(stateOf(m)), show(w[i]));
            ++positions;
        }
    }
    EXPECT_GT(positions, 100u);
    EXPECT_GT(passes, 5u);
    EXPECT_EQ(endName(m.runToCycle(0, false)), std::string("behind"));
    const sim::RunReport r = e.run();
    EXPECT_TRUE(r.finished());
    EXPECT_EQ(r.cycles, ref.report.cycles);
    EXPECT_EQ(r.core->instructions.charged, ref.report.core->instructions.charged);
    EXPECT_EQ(bytesOf(r), bytesOf(ref.report));
    ASSERT_FALSE(r.uartBytes.empty());
    EXPECT_EQ(r.uartBytes.back().seconds, ref.report.uartBytes.back().seconds);
    ASSERT_EQ(r.core->passMarks.size(), ref.report.core->passMarks.size());
    for (size_t i = 0; i < r.core->passMarks.size(); ++i)
        EXPECT_EQ(r.core->passMarks[i].cycle, ref.report.core->passMarks[i].cycle);
}

// From each boundary of a window the boundary before the next one is that boundary itself: what a
// reverse step lands on, found in one run.
TEST(Positioning, TheBoundaryBeforeABoundaryIsTheOneBefore)
{
    const Reference &ref = reference();
    emu::Emulator e(image(), setupFor(Timing::exact, kLines));
    emu::Machine &m = e.machine();
    for (const auto &w : ref.windows) {
        if (w.front().cycles < m.cycles()) continue;
        for (size_t i = 1; i < w.size(); ++i) {
            const emu::BoundaryBefore b = m.runToBoundaryBefore(w[i].cycles);
            ASSERT_EQ(endName(b.end), std::string("atBoundary")) << show(w[i]);
            EXPECT_EQ(b.cycle, w[i - 1].cycles);
            ASSERT_EQ(show(stateOf(m)), show(w[i - 1]));
        }
    }
    EXPECT_EQ(endName(m.runToBoundaryBefore(m.cycles()).end), std::string("behind"));
    const sim::RunReport r = e.run();
    EXPECT_EQ(r.cycles, ref.report.cycles);
    EXPECT_EQ(bytesOf(r), bytesOf(ref.report));
}

struct Stop {
    emu::DebugStop::Kind kind;
    uint32_t address;
    uint64_t cycle;
    bool operator==(const Stop &o) const { return kind == o.kind && address == o.address && cycle == o.cycle; }
};

// Honoured, a breakpoint and a write watchpoint end the run to a position where run() halts at
// them, and it goes on to the position when called again; quiet, they stay set and the next
// ordinary run halts at them where it would have.
TEST(Positioning, PointsHaltTheRunWhenHonouredAndStaySetWhenQuiet)
{
    const Reference &ref = reference();
    const uint32_t send = *image().address("_Z11spiSendDataPKhh");
    const uint32_t distance = *image().address("distance");
    const uint32_t delay = *image().address("DL_Common_delayCycles");
    const State target = ref.windows.back().back();
    const auto withPoints = [&](emu::Machine &m) {
        m.addBreakpoint(send);
        m.addBreakpoint(delay);
        m.addWatchpoint(distance, 8, emu::WatchKind::write);
    };

    // The stops run() makes on the way, by slices that end at the target.
    emu::Emulator plain(image(), setupFor(Timing::exact, kLines));
    withPoints(plain.machine());
    std::vector<Stop> expected;
    while (plain.machine().cycles() < target.cycles) {
        plain.runFor(target.cycles - plain.machine().cycles());
        const emu::DebugStop s = plain.machine().debugStop();
        if (s.kind == emu::DebugStop::Kind::none) break;
        expected.push_back({s.kind, s.address, plain.machine().cycles()});
        if (expected.size() > 20000) break;
    }

    emu::Emulator e(image(), setupFor(Timing::exact, kLines));
    emu::Machine &m = e.machine();
    withPoints(m);
    std::vector<Stop> stops;
    SeekEnd end;
    while ((end = m.runToCycle(target.cycles, true)) == SeekEnd::point) {
        const emu::DebugStop s = m.debugStop();
        stops.push_back({s.kind, s.address, m.cycles()});
        if (s.kind == emu::DebugStop::Kind::breakpoint) {
            EXPECT_EQ(m.reg(emu::CoreRegister::pc), s.address);
        }
        if (stops.size() > expected.size()) break;
    }
    EXPECT_EQ(endName(end), std::string("atBoundary"));
    EXPECT_EQ(show(stateOf(m)), show(target));
    const auto count = [&](emu::DebugStop::Kind kind) {
        return std::count_if(stops.begin(), stops.end(), [&](const Stop &s) { return s.kind == kind; });
    };
    EXPECT_GE(count(emu::DebugStop::Kind::breakpoint), 3);
    EXPECT_GE(count(emu::DebugStop::Kind::watchpoint), 1);
    EXPECT_TRUE(stops == expected) << stops.size() << " stops, run() made " << expected.size();

    // Quiet, a breakpoint inside the delay loop too: straight to a boundary on the breakpoint,
    // then run() goes on from it to the next stop.
    emu::Emulator quiet(image(), setupFor(Timing::exact, kLines));
    withPoints(quiet.machine());
    quiet.machine().addBreakpoint(delay + 4);
    const Stop &atSend = *std::find_if(expected.begin(), expected.end(), [&](const Stop &s) {
        return s.kind == emu::DebugStop::Kind::breakpoint && s.address == send;
    });
    ASSERT_EQ(endName(quiet.machine().runToCycle(atSend.cycle, false)), std::string("atBoundary"));
    EXPECT_EQ(quiet.machine().reg(emu::CoreRegister::pc), send);
    EXPECT_EQ(quiet.machine().debugStop().kind, emu::DebugStop::Kind::none);
    quiet.machine().removeBreakpoint(delay + 4);
    quiet.runFor(target.cycles - quiet.machine().cycles());
    const size_t next = static_cast<size_t>(&atSend - expected.data()) + 1;
    ASSERT_LT(next, expected.size());
    const emu::DebugStop s = quiet.machine().debugStop();
    EXPECT_TRUE((Stop{s.kind, s.address, quiet.machine().cycles()} == expected[next]));
}

}  // namespace
