// Snapshots of the whole emulated board: a run restored to any of its snapshots and run on to the
// end gives exactly what the run never restored gave, whatever the emulator did in between.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/emulator.h"
#include "platform/mspm0c110x/regs.h"
#include "protocol/timing.h"

namespace {

const emu::Image &image()
{
    static const emu::Image loaded = emu::Image::fromElf(emu::defaultElfPath());
    return loaded;
}

// A scene that moves, wire faults of every kind from one seed, the logs kept, a debugger attached
// (so a fault handler's spin ends no run), and an end in virtual time.
sim::RunSetup faultySetup()
{
    sim::RunSetup setup;
    setup.core.timing = emu::Timing::exact;
    setup.lines = 0;
    setup.seconds = 25;
    setup.keepLogs = true;
    std::vector<sim::Scene::Row> rows(2);
    rows[0] = {0.0, {sim::SceneObject{0.8}}, false};
    rows[1] = {20.0, {sim::SceneObject{2.4}}, false};
    setup.scene = sim::Scene(std::move(rows));
    setup.faults.seed = 77;
    setup.faults.misoFlip = 0.1;
    setup.faults.misoDrop = 0.05;
    setup.faults.mosiFlip = 0.03;
    setup.faults.chipResets = {4.0};
    setup.faults.chipAbsent = {{6.0, 8.0}};
    return setup;
}

std::string hex(double v)
{
    char text[40];
    std::snprintf(text, sizeof text, "%a", v);
    return text;
}

// Everything a run leaves to be seen, by part, exact to the bit; host seconds are no part of it.
using Outcome = std::map<std::string, std::string>;

// `end`: the run's end (the chip's timeouts applied); else the report as it stands, which changes nothing.
Outcome outcomeOf(emu::Emulator &e, bool end)
{
    sim::RunReport r = end ? e.finish() : e.report();
    if (r.core) r.core->hostSeconds = 0;
    Outcome o;
    o["report"] = sim::formatReport(r);
    std::string &core = o["core"];
    core = std::to_string(r.cycles) + " " + std::to_string(e.machine().instructionCounts().executed) + " " +
           std::to_string(e.machine().instructionCounts().charged) + " " + std::to_string(e.machine().delayCycles()) +
           " sp " + std::to_string(e.machine().lowestStackPointer()) + " pc " +
           std::to_string(e.machine().reg(emu::CoreRegister::pc)) + " faults " + std::to_string(r.faults.size()) +
           " stop " + std::to_string(int(e.machine().debugStop().kind)) + " at " +
           std::to_string(e.machine().debugStop().address);
    for (const sim::Fault &f : r.faults) core += "\n" + std::to_string(f.cycle) + " " + f.text;
    for (const sim::PassMark &m : r.core->passMarks) core += "\nmark " + std::to_string(m.cycle);
    for (uint8_t b : e.machine().readMemory(emu::kSram.base, emu::kSram.size)) o["SRAM"] += std::to_string(b) + " ";
    for (emu::CoreRegister reg :
         {emu::CoreRegister::r0, emu::CoreRegister::r1, emu::CoreRegister::r2, emu::CoreRegister::r3,
          emu::CoreRegister::r4, emu::CoreRegister::r5, emu::CoreRegister::r6, emu::CoreRegister::r7,
          emu::CoreRegister::r12, emu::CoreRegister::sp, emu::CoreRegister::lr, emu::CoreRegister::xpsr})
        o["registers"] += std::to_string(e.machine().reg(reg)) + " ";
    // The peripherals' registers as a debugger reads them, and the models' own counters.
    std::string &board = o["board"];
    for (const simboard::PeripheralWindow &w : simboard::kPeripheralMap)
        for (uint32_t at = w.base; at < w.base + w.span; at += 4)
            if (auto v = e.board().peek(at)) board += std::to_string(at) + "=" + std::to_string(*v) + " ";
    const simboard::SpiCounters &spi = e.board().spi().counters();
    const simboard::UartCounters &uart = e.board().uart().counters();
    for (uint64_t n : {spi.frames, spi.overruns, spi.txDropped, spi.rxDropped, spi.emptyReads, spi.refused,
                       spi.modeMismatches, uart.sent, uart.overlaps, uart.refused, e.board().counters().forbidden()})
        board += " " + std::to_string(n);
    for (const sim::TimedByte &b : r.uartBytes) o["uart"] += hex(b.seconds) + " " + std::to_string(b.value) + "\n";
    for (const protocol::DistanceLine &l : r.lines) o["lines"] += hex(l.seconds) + " " + l.bytes + "\n";
    for (const simboard::SpiTransfer &t : e.board().spi().log())
        o["spi"] += std::to_string(t.start) + " " + std::to_string(t.mosi) + " " + std::to_string(t.miso) + "\n";
    for (const simboard::UartChar &c : e.board().uart().log())
        o["uart log"] += std::to_string(c.start) + " " + std::to_string(c.byte) + "\n";
    for (const simboard::GpioChange &g : e.board().gpio().changes())
        o["gpio"] += std::to_string(g.cycle) + " " + std::to_string(g.dout) + " " + std::to_string(g.doe) + "\n";
    for (const sim::ChipFrame &f : e.chip().frames()) {
        std::string &line = o["frames"];
        line += std::to_string(f.sequence) + " " + hex(f.firstByteSeconds) + " " + std::to_string(int(f.verdict));
        for (uint8_t b : f.bytes()) line += " " + std::to_string(b);
        line += " |";
        for (uint8_t b : f.reply) line += " " + std::to_string(b);
        line += "\n";
    }
    return o;
}

void expectSame(const Outcome &expected, const Outcome &got, const std::string &what)
{
    for (const auto &[part, text] : expected) {
        const std::string &other = got.at(part);
        if (text == other) continue;
        size_t at = 0;
        while (at < text.size() && at < other.size() && text[at] == other[at]) ++at;
        ADD_FAILURE() << what << ": the " << part << " differ from byte " << at << ": expected \""
                      << text.substr(at, 160) << "\", got \"" << other.substr(at, 160) << "\"";
    }
}

constexpr uint64_t kPass = protocol::kPassCycles;

// One thing done to the board, and whether a snapshot is taken right after it.
struct Action {
    const char *name;
    std::function<void(emu::Emulator &)> act;
    bool snapshot = true;
};

// The run every test drives: slices, single steps in the delay routine and elsewhere, a scene
// changed and the chip unplugged and plugged from outside, a HardFault the debugger causes and the
// guard that sees the handler spin once the debugger is gone.
std::vector<Action> script()
{
    const uint32_t delay = *image().address("DL_Common_delayCycles");
    const uint32_t nowhere = 0x30000000u;  // nothing of the part there: the fetch is a bus error
    return {
        {"the first steps from reset",
         [](emu::Emulator &e) {
             for (int i = 0; i < 6; ++i) e.step();
         }},
        {"a slice", [](emu::Emulator &e) { e.runFor(kPass / 3); }},
        {"a step", [](emu::Emulator &e) { e.step(); }},
        {"another slice", [](emu::Emulator &e) { e.runFor(kPass + 12345); }},
        {"into the delay routine",
         [=](emu::Emulator &e) {
             e.machine().addBreakpoint(delay);
             e.runFor(kPass);
             e.machine().removeBreakpoint(delay);
         }},
        {"a step in the delay routine", [](emu::Emulator &e) { e.step(); }},
        {"three steps in the delay loop",
         [](emu::Emulator &e) {
             for (int i = 0; i < 3; ++i) e.step();
         }},
        {"a slice on from inside the loop", [](emu::Emulator &e) { e.runFor(kPass / 2); }},
        {"a byte written to SPI, its block not yet charged",
         [](emu::Emulator &e) {
             e.machine().pauseAfterWrite(mspm0::kSpi0Base + mspm0::spi::TXDATA);
             e.runFor(kPass);
         }},
        {"a read-only register written by the debugger",
         [](emu::Emulator &e) { e.board().write(mspm0::kUart0Base + mspm0::uart::STAT, 1, 4); }},
        {"the scene changed", [](emu::Emulator &e) { e.chip().setScene({{sim::SceneObject{1.7}}}); }},
        {"a slice with the new scene", [](emu::Emulator &e) { e.runFor(2 * kPass); }},
        {"the chip unplugged", [](emu::Emulator &e) { e.chip().unplug(e.seconds()); }},
        {"a slice without the chip", [](emu::Emulator &e) { e.runFor(kPass); }},
        {"the chip plugged in", [](emu::Emulator &e) { e.chip().plug(e.seconds()); }},
        {"three slices",
         [](emu::Emulator &e) {
             for (int i = 0; i < 3; ++i) e.runFor(kPass);
         }},
        {"the PC set to nowhere", [=](emu::Emulator &e) { e.machine().setReg(emu::CoreRegister::pc, nowhere); }, false},
        {"the HardFault taken", [](emu::Emulator &e) { e.step(); }},
        {"the debugger gone", [](emu::Emulator &e) { e.debuggerAttached(false); }, false},
        {"the guard sees the handler spin", [](emu::Emulator &e) { e.runFor(kPass / 4); }},
        {"on to the end", [](emu::Emulator &e) { e.go(); }, false},
    };
}

struct Checkpoint {
    std::string after;
    size_t next;  // the action to go on with
    std::shared_ptr<const emu::Emulator::Snapshot> snapshot;
    Outcome seen;  // what the run showed then
    bool attached = true;
};

// The emulator the tests restore, with its script, and the debugger attached from the start
// (when it is) until the script lets it go.
class Driver {
public:
    explicit Driver(const sim::RunSetup &setup = faultySetup(), std::vector<Action> actions = script(),
                    bool attached = true)
        : e(image(), setup), actions_(std::move(actions)), attached_(attached)
    {
        e.debuggerAttached(attached);
    }

    // Runs the script from `from`, taking snapshots where it says when `taken` is given.
    void runScript(size_t from, std::vector<Checkpoint> *taken = nullptr)
    {
        const std::vector<Action> &actions = actions_;
        for (size_t i = from; i < actions.size(); ++i) {
            actions[i].act(e);
            if (std::string(actions[i].name) == "the debugger gone") attached_ = false;
            if (taken && actions[i].snapshot)
                taken->push_back({actions[i].name, i + 1, e.snapshot(), outcomeOf(e, false), attached_});
        }
    }
    // The board as it stood at `c`, showing what it showed then; the debugger as it was then
    // (which a restore leaves alone).
    void restore(const Checkpoint &c)
    {
        e.restore(*c.snapshot);
        if (c.attached != attached_) e.debuggerAttached(attached_ = c.attached);
        expectSame(c.seen, outcomeOf(e, false), "just restored to after " + c.after);
    }

    emu::Emulator e;

private:
    std::vector<Action> actions_;
    bool attached_;
};

// Each snapshot restored into the emulator that ran to the end, and run on: the same run. Then
// each restored over each other one's state (and over its own: restored twice), and run on.
void restoreEverywhere(Driver &driver, const std::vector<Checkpoint> &checkpoints, const Outcome &expected)
{
    for (const Checkpoint &c : checkpoints) {
        driver.restore(c);
        driver.runScript(c.next);
        expectSame(expected, outcomeOf(driver.e, true), "restored after " + c.after);
    }
    for (const Checkpoint &over : checkpoints) {
        for (const Checkpoint &c : checkpoints) {
            driver.restore(over);
            driver.restore(c);
            driver.runScript(c.next);
            expectSame(expected, outcomeOf(driver.e, true), "restored after " + c.after + " over " + over.after);
        }
    }
}

class Snapshots : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        driver_ = new Driver;
        checkpoints_ = new std::vector<Checkpoint>;
        driver_->runScript(0, checkpoints_);
        expected_ = new Outcome(outcomeOf(driver_->e, true));
    }
    static void TearDownTestSuite()
    {
        delete expected_;
        delete checkpoints_;
        delete driver_;
    }

    static Driver *driver_;
    static std::vector<Checkpoint> *checkpoints_;
    static Outcome *expected_;
};

Driver *Snapshots::driver_ = nullptr;
std::vector<Checkpoint> *Snapshots::checkpoints_ = nullptr;
Outcome *Snapshots::expected_ = nullptr;

TEST_F(Snapshots, TheScriptMeetsWhatItMeans)
{
    // The script does what the checks below rely on: faults drawn, lines sent, the HardFault taken.
    const std::string &report = expected_->at("report");
    EXPECT_NE(report.find("injected"), std::string::npos) << report;
    EXPECT_NE(expected_->at("core").find("HardFault entry: bus error: instruction fetch"), std::string::npos)
        << expected_->at("core");
    EXPECT_GE(expected_->at("lines").size(), 5u * 38u);
    EXPECT_FALSE(expected_->at("frames").empty());
    EXPECT_GE(checkpoints_->size(), 12u);
    // The snapshots in the order of the run (the actions from outside take no time).
    for (size_t i = 1; i < checkpoints_->size(); ++i)
        EXPECT_GE((*checkpoints_)[i].snapshot->cycles(), (*checkpoints_)[i - 1].snapshot->cycles())
            << (*checkpoints_)[i].after;
    EXPECT_NE(expected_->at("core").find("the CPU spins in the HardFault handler"), std::string::npos)
        << expected_->at("core");
}

TEST_F(Snapshots, RestoredAnywhereAndRunOnGiveTheRunNeverRestored)
{
    restoreEverywhere(*driver_, *checkpoints_, *expected_);
}

// The emulator's own stops, without a debugger: the wait after the last line it ends the run in,
// and the guard against a run that sends no line, each from wherever a snapshot stood.
struct OwnStop {
    const char *name;
    int lines;
    std::function<std::vector<Action>()> actions;
    const char *ending;  // in the report of the run never restored
};

// Slices as the programs run the board: until it is over.
std::vector<Action> slices(int count, uint64_t cycles = kPass / 2)
{
    return std::vector<Action>(size_t(count), {"a slice", [=](emu::Emulator &e) {
                                                   if (!e.over()) e.runFor(cycles);
                                               }});
}

const OwnStop kOwnStops[] = {
    {"TheWaitAfterTheLastLine", 3,
     [] {
         // Short slices from just before the last line, so that snapshots stand in the wait after it.
         std::vector<Action> actions = slices(6);
         for (const Action &a : slices(12, kPass / 100)) actions.push_back(a);
         return actions;
     },
     "3 lines in"},
    {"TheGuardAgainstAHungRun", 0,
     [] {
         const uint32_t delay = *image().address("DL_Common_delayCycles");
         std::vector<Action> actions = slices(5);
         actions.push_back({"a wait of minutes asked for", [=](emu::Emulator &e) {
                                e.machine().addBreakpoint(delay);
                                e.runFor(kPass);
                                e.machine().removeBreakpoint(delay);
                                e.machine().setReg(emu::CoreRegister::r0, 0xF0000000u);
                            }});
         for (const Action &a : slices(3)) actions.push_back(a);
         return actions;
     },
     "no distance line for"},
};

void PrintTo(const OwnStop &stop, std::ostream *out) { *out << stop.name; }

class OwnStops : public ::testing::TestWithParam<OwnStop> {};

TEST_P(OwnStops, RestoredAnywhereAndRunOnGiveTheRunNeverRestored)
{
    sim::RunSetup setup = faultySetup();
    setup.lines = GetParam().lines;
    setup.seconds = 0;
    Driver driver(setup, GetParam().actions(), false);
    std::vector<Checkpoint> checkpoints;
    driver.runScript(0, &checkpoints);
    const Outcome expected = outcomeOf(driver.e, true);
    ASSERT_NE(expected.at("report").find(GetParam().ending), std::string::npos) << expected.at("report");
    ASSERT_NE(checkpoints.back().seen.at("report").find(GetParam().ending), std::string::npos)
        << "the stop comes within the script";
    restoreEverywhere(driver, checkpoints, expected);
}

INSTANTIATE_TEST_SUITE_P(Snapshots, OwnStops, ::testing::ValuesIn(kOwnStops),
                         [](const auto &info) { return std::string(info.param.name); });

// A snapshot restored at once changes nothing, and a snapshot of a restored board is the same state.
TEST_F(Snapshots, RestoringWhereTheBoardStandsAndSnapshotsOfRestoredOnes)
{
    const Checkpoint &middle = (*checkpoints_)[checkpoints_->size() / 2];
    driver_->restore(middle);
    Checkpoint again = middle;
    again.snapshot = driver_->e.snapshot();
    EXPECT_EQ(again.snapshot->cycles(), middle.snapshot->cycles());
    driver_->restore(again);
    driver_->runScript(middle.next);
    driver_->restore(again);
    driver_->runScript(middle.next);
    expectSame(*expected_, outcomeOf(driver_->e, true), "restored from a snapshot of a restored board");
}

// What a debugger sets stays across a restore: the breakpoint it set after the snapshot halts the
// run restored from it, which then goes on as the run never halted.
TEST_F(Snapshots, BreakpointsStayAcrossARestore)
{
    const Checkpoint &first = checkpoints_->front();
    const uint32_t send = *image().address("_Z11spiSendDataPKhh");
    driver_->e.machine().addBreakpoint(send);
    driver_->restore(first);
    driver_->e.runFor(10 * kPass);
    EXPECT_EQ(driver_->e.machine().debugStop().kind, emu::DebugStop::Kind::breakpoint);
    EXPECT_EQ(driver_->e.machine().reg(emu::CoreRegister::pc), send);
    driver_->e.machine().removeBreakpoint(send);
    driver_->restore(first);
    driver_->runScript(first.next);
    expectSame(*expected_, outcomeOf(driver_->e, true), "restored with a breakpoint set and removed");
}

// Without kept logs a snapshot stays small however long the run.
TEST(SnapshotMemory, AsSmallAfterManyPassesAsAfterFew)
{
    sim::RunSetup setup = faultySetup();
    setup.keepLogs = false;
    setup.seconds = 0;
    emu::Emulator e(image(), setup);
    e.runFor(3 * kPass);
    const size_t early = e.snapshot()->bytes();
    e.runFor(200 * kPass);
    const auto late = e.snapshot();
    EXPECT_LT(late->bytes(), early + 4096) << early;
    EXPECT_LT(late->bytes(), 20u * 1024);
}

// Each snapshot restores flash as it found it, a debugger's change to it before or after, and the
// engine runs the code restored, not what it translated before.
TEST(SnapshotMemory, FlashAsEachSnapshotFoundIt)
{
    sim::RunSetup setup = faultySetup();
    setup.keepLogs = false;
    emu::Emulator reference(image(), setup);
    reference.runFor(5 * kPass);
    const sim::RunReport expected = reference.finish();

    emu::Emulator e(image(), setup);
    e.runFor(3 * kPass);
    const auto taken = e.snapshot();
    EXPECT_LT(taken->bytes(), 16u * 1024) << "flash is not copied into each snapshot";
    // A debugger overwrites the code that runs next with a branch to itself.
    const uint32_t pc = e.machine().reg(emu::CoreRegister::pc) & ~1u;
    const std::vector<uint8_t> code = e.machine().readMemory(pc, 2);
    const std::vector<uint8_t> spin = {0xFE, 0xE7};
    ASSERT_TRUE(e.machine().writeMemory(pc, spin));
    const auto patched = e.snapshot();
    e.runFor(kPass);
    EXPECT_EQ(e.machine().reg(emu::CoreRegister::pc) & ~1u, pc) << "the new code ran";
    const uint64_t spun = e.machine().cycles();
    const size_t faults = e.machine().faults().size();

    e.restore(*taken);
    EXPECT_EQ(e.machine().readMemory(pc, 2), code);
    e.runFor(2 * kPass);
    const sim::RunReport got = e.finish();
    EXPECT_EQ(got.cycles, expected.cycles);
    EXPECT_EQ(got.lineCount, expected.lineCount);
    EXPECT_EQ(got.core->instructions.executed, expected.core->instructions.executed);

    e.restore(*patched);
    EXPECT_EQ(e.machine().readMemory(pc, 2), spin);
    e.runFor(kPass);
    EXPECT_EQ(e.machine().reg(emu::CoreRegister::pc) & ~1u, pc) << "the patched code ran again";
    EXPECT_EQ(e.machine().cycles(), spun);
    EXPECT_EQ(e.machine().faults().size(), faults);
}

// Outputs are not state: a restore tells the setup's hooks nothing.
TEST(SnapshotOutputs, ARestoreCallsNoHook)
{
    size_t bytes = 0, lines = 0;
    sim::RunSetup setup = faultySetup();
    setup.onUartByte = [&](const sim::TimedByte &) { ++bytes; };
    setup.onLine = [&](const protocol::DistanceLine &) { ++lines; };
    emu::Emulator e(image(), setup);
    e.runFor(2 * kPass);
    const auto taken = e.snapshot();
    const size_t linesThen = lines;
    e.runFor(3 * kPass);
    const size_t heardBytes = bytes, heardLines = lines;
    ASSERT_GT(heardLines, linesThen);
    e.restore(*taken);
    EXPECT_EQ(bytes, heardBytes);
    EXPECT_EQ(lines, heardLines);
}

TEST(SnapshotHistory, ASnapshotFromBeforeAResetOrAnotherEmulatorIsRefused)
{
    emu::Emulator e(image(), faultySetup());
    e.runFor(kPass);
    const auto before = e.snapshot();
    emu::Emulator other(image(), faultySetup());
    EXPECT_THROW(other.restore(*before), std::logic_error);
    e.reset();
    EXPECT_THROW(e.restore(*before), std::logic_error);
    e.runFor(kPass);
    const auto after = e.snapshot();
    e.adoptFlash();
    EXPECT_THROW(e.restore(*after), std::logic_error);
}

}  // namespace
