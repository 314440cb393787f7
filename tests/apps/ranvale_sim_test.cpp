// The built ranvale_sim program, run as a user would.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "run_program.h"
#include "scratch_dir.h"

namespace {

using testsupport::ProgramRun;

// Binds the main simulator binary; the fault test calls runProgram directly because it needs a
// different executable.
ProgramRun run(const std::string &args) { return testsupport::runProgram(RANVALE_SIM_PATH, args); }

TEST(RanvaleSim, BadOptionsExitWithStatus2AndNameTheOption)
{
    struct Case {
        const char *args;
        const char *named;
    };
    // Rows cover out-of-range, missing, non-numeric and unknown input. The last row gives a chip
    // value that the raw test runs successfully, so there it is the combination that is refused,
    // and the message has to name --miso-drop.
    const Case cases[] = {
        {"--lines -1", "--lines"},
        {"--lines", "--lines"},
        {"--distance far", "--distance"},
        {"--chip broken", "--chip"},
        {"--amplitude 0.5", "--amplitude"},
        {"--bogus", "--bogus"},
        {"--scene /nonexistent.csv", "--scene"},
        {"--miso-flip 1.5", "--miso-flip"},
        {"--mosi-flip -0.1", "--mosi-flip"},
        {"--miso-drop 0.1 --chip absent-low", "--miso-drop"},
    };
    for (const Case &c : cases) {
        ProgramRun o = run(c.args);
        EXPECT_EQ(o.status, 2) << c.args;
        EXPECT_NE(o.err.find(c.named), std::string::npos) << o.err;
        // The first newline must also be the last character, so the message is exactly one
        // terminated line. With empty stderr both sides would equal npos, so it is the check above
        // that rejects silence.
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
    }
}

TEST(RanvaleSim, AMalformedSceneRowIsOneLineWithItsNumber)
{
    const testsupport::ScratchDir dir("ranvale_sim_test");
    const std::string path = dir / "bad_scene.csv";
    std::ofstream(path) << "# walk\ntime_s,distance_m\n0,4\n1,4m\n";
    const ProgramRun o = run("--scene " + path);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "ranvale_sim: --scene: " + path +
                         ": line 4: column 2 (distance_m): '4m' is not a distance in metres (0 or more)\n");
    EXPECT_TRUE(o.out.empty());
}

TEST(RanvaleSim, ShowsLinesWithTimesAndMiddleDots)
{
    ProgramRun o = run("--lines 2 --distance 10");
    EXPECT_EQ(o.status, 0);
    // "   1.853 s " then the line without CR LF, its five zero bytes as middle dots.
    const std::string shown = " P1 Obj1 Distance (m): \u00B7\u00B7\u00B7\u00B7\u00B79.99982\n";
    // Sizes are in bytes: 11 for the time prefix (8 for the number, 3 for " s ") plus 41 for the
    // text, where each middle dot takes two bytes in UTF-8, giving 104 for two lines. ASSERT stops
    // here on a mismatch, since substr below could otherwise throw.
    ASSERT_EQ(o.out.size(), 2 * (11 + shown.size())) << o.out;
    for (size_t line = 0; line < 2; ++line) {
        std::string text = o.out.substr(line * (11 + shown.size()), 11 + shown.size());
        EXPECT_EQ(text.substr(8, 3), " s ");
        EXPECT_EQ(text.substr(11), shown);
        double seconds = std::stod(text.substr(0, 8));
        // The windows put the second line at roughly twice the time of the first.
        EXPECT_GT(seconds, line == 0 ? 1.8 : 3.5);
        EXPECT_LT(seconds, line == 0 ? 1.9 : 3.7);
    }

    const std::string summary = run("--lines 1").err;
    EXPECT_NE(summary.find("0 protocol errors"), std::string::npos) << summary;
    EXPECT_NE(summary.find("0 overruns"), std::string::npos);
    EXPECT_NE(summary.find("0 early requests"), std::string::npos);
}

TEST(RanvaleSim, RawWritesTheExactBytes)
{
    ProgramRun o = run("--raw --lines 1 --chip absent-low");
    EXPECT_EQ(o.status, 0);
    // The length 37 is explicit because the zero bytes would otherwise end the string: 2 for CR
    // LF, 23 of label, 5 zeros, 7 digits. The literal is split so that the last \0 does not absorb
    // the following "0" as an octal digit.
    EXPECT_EQ(o.out, std::string("\r\n P1 Obj1 Distance (m): \0\0\0\0\0"
                                 "0.00000",
                                 37));
    EXPECT_TRUE(run("--raw --lines 1").err.empty());  // no summary with --raw
}

TEST(RanvaleSim, AnUnmodelledAccessIsAFaultWithExitStatus1)
{
    // Both output modes must report the fault on stderr, even though --raw drops the summary.
    for (const char *args : {"--lines 1", "--lines 1 --raw"}) {
        ProgramRun o = testsupport::runProgram(RANVALE_SIM_UNMODELLED_PATH, args);
        EXPECT_EQ(o.status, 1) << args;
        EXPECT_TRUE(o.out.empty()) << "no line was sent: " << o.out;
        EXPECT_NE(o.err.find("FAULT"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("beyond the board model at cycle "), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("write of 4 bytes at 0x400b0ffc (SYSCTL+0x1ffc): the board model has no register there, a "
                             "limit of the model"),
                  std::string::npos)
            << o.err;
    }
}

TEST(RanvaleSim, HelpDocumentsTheDisplay)
{
    ProgramRun o = run("--help");
    EXPECT_EQ(o.status, 0);
    // Looks for the code point spelled out in ASCII, not the dot character itself.
    EXPECT_NE(o.out.find("U+00B7"), std::string::npos);
    for (const char *option : {"--chip", "--scene", "--seed", "--miso-flip", "--miso-drop", "--mosi-flip",
                               "--chip-reset-at", "--chip-absent"})
        EXPECT_NE(o.out.find(option), std::string::npos) << option;
}

}  // namespace
