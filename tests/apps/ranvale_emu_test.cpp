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

TEST(RanvaleEmu, AMissingImageIsAnErrorNotACrash)
{
    const ProgramRun o = run("--elf /nonexistent/ranvale_firmware.elf");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("/nonexistent/ranvale_firmware.elf"), std::string::npos) << o.err;
}

}  // namespace
