// The built ranvale_emu program, run as a user would.
#include <gtest/gtest.h>

#include <string>

#include "run_program.h"

namespace {

using testsupport::ProgramRun;

ProgramRun run(const std::string &args) { return testsupport::runProgram(RANVALE_EMU_PATH, args); }

TEST(RanvaleEmu, BadOptionsExitWithStatus2AndNameTheOption)
{
    struct Case {
        const char *args;
        const char *named;
    };
    const Case cases[] = {
        {"--timing slow", "--timing"},
        {"--timing", "--timing"},
        {"--elf", "--elf"},
        {"--lines 0", "--lines"},
        {"--chip broken", "--chip"},
        {"--bogus", "--bogus"},
        {"--scene /nonexistent.csv", "--scene"},
        {"--miso-drop 2", "--miso-drop"},
        {"--timing exact-loops", "--timing"},
    };
    for (const Case &c : cases) {
        const ProgramRun o = run(c.args);
        EXPECT_EQ(o.status, 2) << c.args;
        EXPECT_NE(o.err.find(c.named), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
    }
}

TEST(RanvaleEmu, ShowsTheLinesAndReportsTheRun)
{
    const ProgramRun shown = run("--lines 2 --distance 10");
    EXPECT_EQ(shown.status, 0);
    const std::string line = " P1 Obj1 Distance (m): \u00B7\u00B7\u00B7\u00B7\u00B79.99982\n";
    ASSERT_EQ(shown.out.size(), 2 * (11 + line.size())) << shown.out;
    EXPECT_EQ(shown.out.substr(8, 3), " s ");
    EXPECT_EQ(shown.out.substr(11, line.size()), line);

    const ProgramRun report = run("--lines 2 --timing=fast");
    EXPECT_EQ(report.status, 0);
    for (const char *part : {"2 lines", "fast timing", "per pass", "outside DL_Common_delayCycles", "deepest SP",
                             "reserve", "ever written", "faults        none"})
        EXPECT_NE(report.err.find(part), std::string::npos) << part << " in\n" << report.err;
}

TEST(RanvaleEmu, RawWritesTheExactBytes)
{
    const ProgramRun o = run("--lines 1 --raw --chip absent-low");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, std::string("\r\n P1 Obj1 Distance (m): \0\0\0\0\0"
                                 "0.00000",
                                 37));
}

// The same seed and fault options give the same bytes on the emulated board as in the host
// simulation, a line every pass; another seed gives other faults.
TEST(RanvaleEmu, WireFaultsGiveTheSimulationsBytes)
{
    const std::string faults = "--raw --lines 8 --miso-flip 0.1 --mosi-flip 0.03 --chip-reset-at 4 --chip-absent 9:11";
    const ProgramRun emu = run(faults + " --seed 5 --stats");
    const ProgramRun sim = testsupport::runProgram(RANVALE_SIM_PATH, faults + " --seed 5");
    const ProgramRun other = testsupport::runProgram(RANVALE_SIM_PATH, faults + " --seed 6");
    EXPECT_EQ(emu.status, 0) << emu.err;
    EXPECT_EQ(sim.status, 0) << sim.err;
    ASSERT_EQ(emu.out.size(), 8u * 37u);
    for (size_t line = 0; line < 8; ++line)
        EXPECT_EQ(emu.out.substr(37 * line, 30), std::string("\r\n P1 Obj1 Distance (m): \0\0\0\0\0", 30));
    EXPECT_EQ(emu.out, sim.out);
    EXPECT_NE(other.out, sim.out);
    for (const char *part : {"stat injected_chip_resets=1", "stat injected_chip_absences=1", "stat chip_power_losses=2",
                             "  wire          injected"})
        EXPECT_NE(emu.err.find(part), std::string::npos) << part << " in\n" << emu.err;
    EXPECT_NE(sim.err.find("wire: injected"), std::string::npos) << "reported even with --raw: " << sim.err;
}

TEST(RanvaleEmu, AMissingImageIsAnErrorNotACrash)
{
    const ProgramRun o = run("--elf /nonexistent/ranvale_firmware.elf");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("/nonexistent/ranvale_firmware.elf"), std::string::npos) << o.err;
}

}  // namespace
