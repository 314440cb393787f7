// A debugger's halts on the emulated board: breakpoints, single steps and watchpoints stop the
// core where they should and leave the run itself untouched: the same cycles, instructions and
// UART bytes as a run that was never halted, on the image with and without link-time optimisation.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "emu/emulator.h"

namespace {

struct Case {
    const char *name;
    const char *elf;
    emu::Timing timing;
};

class DebugHalts : public ::testing::TestWithParam<Case> {};

sim::RunSetup setupFor(emu::Timing timing)
{
    sim::RunSetup setup;
    setup.core.timing = timing;
    setup.lines = 1;
    return setup;
}

std::vector<uint8_t> bytesOf(const sim::RunReport &r)
{
    std::vector<uint8_t> b;
    for (const sim::TimedByte &t : r.uartBytes) b.push_back(t.value);
    return b;
}

TEST_P(DebugHalts, LeaveCyclesInstructionsAndBytesAsIfNeverHalted)
{
    const emu::Image image = emu::Image::fromElf(GetParam().elf);
    emu::Emulator reference(image, setupFor(GetParam().timing));
    const sim::RunReport expected = reference.run();
    ASSERT_TRUE(expected.finished());

    emu::Emulator e(image, setupFor(GetParam().timing));
    emu::Machine &m = e.machine();
    const uint32_t send = *image.address("_Z11spiSendDataPKhh");
    const uint32_t distance = *image.address("distance");
    // On a block's first instruction and inside a block, of the SPI send routine and of the delay
    // loop (whose last pass runs in the closed form; the check of the closed form has translated
    // its code before the points are set), and on every store of `distance`.
    const uint32_t delay = *image.address("DL_Common_delayCycles");
    const std::vector<uint32_t> points = {send, send + 4, delay, delay + 4};
    for (uint32_t p : points) m.addBreakpoint(p);
    m.addWatchpoint(distance, 8, emu::WatchKind::write);
    size_t breaks = 0, watches = 0;
    std::map<uint32_t, int> hits;
    std::vector<uint8_t> lastWatched;
    while (!e.over()) {
        e.runFor(240000);
        const emu::DebugStop stop = m.debugStop();
        if (stop.kind == emu::DebugStop::Kind::breakpoint) {
            EXPECT_EQ(m.reg(emu::CoreRegister::pc), stop.address);
            // Each point halts twice, the core resuming from it and stepping in between.
            ++breaks;
            if (++hits[stop.address] == 2) m.removeBreakpoint(stop.address);
            for (int i = 0; i < 3; ++i) e.step();
        } else if (stop.kind == emu::DebugStop::Kind::watchpoint) {
            ++watches;
            EXPECT_EQ(stop.address, distance);
            e.step();  // a double takes two stores: the first one halts
            lastWatched = m.readMemory(distance, 8);
        }
    }
    const sim::RunReport r = e.finish();
    for (uint32_t p : points) EXPECT_GE(hits[p], 1) << std::hex << p;
    EXPECT_GT(breaks, points.size()) << "some point halted twice";
    EXPECT_GE(watches, 2u) << "the start-up clears it, the pass stores it";
    double stored;
    ASSERT_EQ(lastWatched.size(), sizeof stored);
    std::memcpy(&stored, lastWatched.data(), sizeof stored);
    EXPECT_NEAR(stored, 1.19981, 1e-5) << "halted after the whole store";
    EXPECT_TRUE(r.finished());
    EXPECT_EQ(r.cycles, expected.cycles);
    // The passes of the delay loop a breakpoint sat in ran for real, where the closed form skips them.
    EXPECT_GE(r.core->instructions.executed, expected.core->instructions.executed);
    EXPECT_EQ(r.core->instructions.charged, expected.core->instructions.charged);
    EXPECT_EQ(bytesOf(r), bytesOf(expected));
}

INSTANTIATE_TEST_SUITE_P(Images, DebugHalts,
                         ::testing::Values(Case{"lto_exact", RANVALE_IMAGE_ELF, emu::Timing::exact},
                                           Case{"lto_exact_loop", RANVALE_IMAGE_ELF, emu::Timing::exactLoop},
                                           Case{"nolto_exact", RANVALE_IMAGE_NOLTO_ELF, emu::Timing::exact}),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
