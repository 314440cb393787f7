// One failure policy in both programs: the same fault gives the same kind of report and exit
// status, and losing standard output is a fault.
#include <gtest/gtest.h>

#include <string>

#include "run_program.h"

namespace {

using testsupport::ProgramRun;

struct Program {
    const char *name;
    const char *path;
};
const Program kPrograms[] = {{"ranvale_sim", RANVALE_SIM_PATH}, {"ranvale_emu", RANVALE_EMU_PATH}};

// The prefix must open the report, while the message may stand anywhere in it. The first newline
// must also be the last character, which rules out a second line. Empty text would pass that
// comparison, as npos equals size() - 1 when the size is 0, but it fails the prefix check.
void expectOneLine(const ProgramRun &o, const std::string &prefix, const std::string &says)
{
    EXPECT_EQ(o.err.rfind(prefix + ": ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(says), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
}

TEST(FailurePolicy, AFlagGivenAValueIsABadOptionNamedAlike)
{
    for (const Program &p : kPrograms) {
        for (const char *flag : {"--raw", "--frames", "--help"}) {
            for (const char *value : {"=0", "=no", "=1", "="}) {
                const ProgramRun o = testsupport::runProgram(p.path, std::string("--lines 1 ") + flag + value);
                EXPECT_EQ(o.status, 2) << p.name << " " << flag << value;
                EXPECT_TRUE(o.out.empty()) << p.name << " " << flag << value << ": " << o.out;
                expectOneLine(o, p.name, std::string(flag) + ": takes no value");
            }
        }
    }
    const ProgramRun stats = testsupport::runProgram(RANVALE_EMU_PATH, "--stats=1");
    EXPECT_EQ(stats.status, 2);
    expectOneLine(stats, "ranvale_emu", "--stats: takes no value");
}

TEST(FailurePolicy, LostStandardOutputIsAFaultWithExitStatus1)
{
    for (const Program &p : kPrograms) {
        // /dev/full opens normally and fails each write with "no space left", so the error appears
        // only once output is written. The message is searched for anywhere, so other text on
        // standard error is allowed here.
        for (const char *args : {"--lines 2 > /dev/full", "--lines 2 --raw > /dev/full", "--help > /dev/full",
                                 "--lines 1 --frames > /dev/full"}) {
            const ProgramRun o = testsupport::runProgram(p.path, args);
            EXPECT_EQ(o.status, 1) << p.name << " " << args;
            EXPECT_NE(o.err.find(std::string(p.name) + ": " + "writing standard output failed"), std::string::npos)
                << p.name << " " << args << ": " << o.err;
        }
        // The shell closes descriptor 1 before the program starts. A file opened later may be
        // given that free number, so the --vcd case checks that the closed output is still
        // reported.
        for (const char *args : {"--lines 1 >&-", "--lines 1 --vcd /dev/null >&-"}) {
            const ProgramRun o = testsupport::runProgram(p.path, args);
            EXPECT_EQ(o.status, 1) << p.name << " " << args;
            expectOneLine(o, p.name, "standard output is closed");
        }
    }
}

// A reader that goes away (`| head`) is a failed write like any other, not a silent signal death.
TEST(FailurePolicy, AClosedPipeIsAFaultWithExitStatus1)
{
    for (const Program &p : kPrograms) {
        // Twenty thousand lines overflow any pipe buffer long before the program is done.
        const ProgramRun run = testsupport::runProgram(
            "/bin/bash", std::string("-c 'set -o pipefail; \"") + p.path + "\" --lines 20000 | head -c 1 >/dev/null'");
        // With pipefail the pipeline returns the program's status instead of the 0 from head; a
        // death by SIGPIPE would show as 141.
        EXPECT_EQ(run.status, 1) << p.name << ": " << run.err;
        EXPECT_NE(run.err.find(std::string(p.name) + ": writing standard output failed"), std::string::npos)
            << p.name << ": " << run.err;
    }
}

TEST(FailurePolicy, AWindowPastTheTraceClockIsABadValue)
{
    for (const Program &p : kPrograms) {
        // In nanoseconds 9.3e9 s is 9.3e18, above the roughly 9.22e18 a signed 64-bit integer
        // holds. 9.3e12ms is the same time in another unit, and the last case puts it at the
        // window's end.
        for (const char *window : {"9.3e9:", "1e20:", "9.3e12ms:", ":9.3e9"}) {
            const ProgramRun o =
                testsupport::runProgram(p.path, std::string("--lines 1 --vcd /dev/null --vcd-window ") + window);
            EXPECT_EQ(o.status, 2) << p.name << " " << window;
            expectOneLine(o, p.name, "--vcd-window");
        }
    }
}

}  // namespace
