// The built ranvale_emu program, run as a user would.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

// Starts the built program through a shell, catches one of its two output streams with the exit
// status, and checks both against what a user should see. Each test calls run once per command
// line and reads the Outcome it returns; no state passes between tests. Status 2 stands for a bad
// option, 1 for an image that cannot be opened, 0 for a finished run.
struct Outcome {
    int status = -1;
    std::string out;
};

// Runs ranvale_emu with `args`; `stderrOnly` keeps standard error instead of standard output.
Outcome run(const std::string &args, bool stderrOnly = false)
{
    // The order of redirections matters: 2>&1 first points standard error at the pipe, then
    // standard output is dropped. Reversed, both would go to /dev/null.
    const std::string command =
        std::string("'") + RANVALE_EMU_PATH + "' " + args + (stderrOnly ? " 2>&1 >/dev/null" : " 2>/dev/null");
    Outcome o;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return o;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) o.out.append(buffer, n);
    const int raw = pclose(pipe);
    // A failed popen or a shell ended by a signal leaves -1, which no test expects.
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return o;
}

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
    };
    for (const Case &c : cases) {
        const Outcome o = run(c.args, true);
        EXPECT_EQ(o.status, 2) << c.args;
        EXPECT_NE(o.out.find(c.named), std::string::npos) << o.out;
        // The first newline must also be the last character. Empty output would make both sides
        // npos, so the search above is what rejects it.
        EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "one line: " << o.out;
    }
}

TEST(RanvaleEmu, ShowsTheLinesAndReportsTheRun)
{
    const Outcome shown = run("--lines 2 --distance 10");
    EXPECT_EQ(shown.status, 0);
    const std::string line = " P1 Obj1 Distance (m): \u00B7\u00B7\u00B7\u00B7\u00B79.99982\n";
    // Each line is 11 bytes of prefix plus 41 of text, a middle dot taking two bytes in UTF-8, so
    // 104 in all. ASSERT stops here because substr throws on output that is too short.
    ASSERT_EQ(shown.out.size(), 2 * (11 + line.size())) << shown.out;
    EXPECT_EQ(shown.out.substr(8, 3), " s ");
    EXPECT_EQ(shown.out.substr(11, line.size()), line);

    const Outcome report = run("--lines 2 --timing=fast", true);
    EXPECT_EQ(report.status, 0);
    for (const char *part : {"2 lines", "fast timing", "per pass", "outside DL_Common_delayCycles", "deepest SP",
                             "reserve", "ever written", "faults        none"})
        EXPECT_NE(report.out.find(part), std::string::npos) << part << " in\n" << report.out;
}

TEST(RanvaleEmu, RawWritesTheExactBytes)
{
    const Outcome o = run("--lines 1 --raw --chip absent-low");
    EXPECT_EQ(o.status, 0);
    // The length 37 (2 + 23 + 5 + 7) keeps the NULs in the string, and the split literal keeps the
    // last \0 from absorbing the digit after it as an octal escape.
    EXPECT_EQ(o.out, std::string("\r\n P1 Obj1 Distance (m): \0\0\0\0\0" "0.00000", 37));
}

TEST(RanvaleEmu, AMissingImageIsAnErrorNotACrash)
{
    const Outcome o = run("--elf /nonexistent/ranvale_firmware.elf", true);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("/nonexistent/ranvale_firmware.elf"), std::string::npos) << o.out;
}

}  // namespace
