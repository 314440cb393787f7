// Every program's command line under the same rules, run through the built programs: help and
// version, one-line errors with exit status 2, plain-decimal numbers in range, flags without
// values, and standard output that cannot be written reported as a fault.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

using testsupport::ProgramRun;

struct Program {
    const char *name;
    const char *path;
};
const Program kPrograms[] = {
    {"ranvale_sim", RANVALE_SIM_PATH},           {"ranvale_emu", RANVALE_EMU_PATH},
    {"ranvale_check", RANVALE_CHECK_PATH},       {"ranvale_monitor", RANVALE_MONITOR_PATH},
    {"ranvale_board_bench", RANVALE_BENCH_PATH},
};

const char *pathOf(const std::string &name)
{
    for (const Program &p : kPrograms)
        if (name == p.name) return p.path;
    return nullptr;
}

// Exactly one line on standard error, "PROGRAM: " and then `says` at its start, nothing on
// standard output.
void expectRefused(const ProgramRun &o, const std::string &program, const std::string &says, int status,
                   const std::string &args)
{
    EXPECT_EQ(o.status, status) << program << " " << args << ": " << o.err;
    EXPECT_EQ(o.err.rfind(program + ": " + says, 0), 0u) << program << " " << args << ": " << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
    EXPECT_TRUE(o.out.empty()) << program << " " << args << ": " << o.out;
}

// A run stopped by the failed write: exit status 1, the failure said first in one line, then the
// run's report all the same.
void expectStopped(const ProgramRun &o, const std::string &program, const std::string &says, const std::string &args)
{
    EXPECT_EQ(o.status, 1) << program << " " << args << ": " << o.err;
    const size_t firstEnd = o.err.find('\n') + 1;
    EXPECT_EQ(o.err.substr(0, firstEnd), program + ": " + says + "\n") << program << " " << args << ": " << o.err;
    EXPECT_EQ(o.err.find(program + ": ", firstEnd), firstEnd) << "the report follows: " << o.err;
    EXPECT_NE(o.err.find(" of virtual time"), std::string::npos) << o.err;
    EXPECT_TRUE(o.out.empty()) << program << " " << args << ": " << o.out;
}

// Runs the program with standard output a pipe whose reader has already gone, with SIGPIPE at
// its default (Python ignores it, and an ignored signal would stay ignored across exec).
ProgramRun runIntoClosedPipe(const std::string &program, const std::string &args)
{
    return testsupport::runProgram(
        "/usr/bin/python3",
        "-c 'import os, signal, sys; signal.signal(signal.SIGPIPE, signal.SIG_DFL); r, w = os.pipe(); os.close(r); "
        "os.dup2(w, 1); os.execv(sys.argv[1], sys.argv[1:])' '" +
            program + "' " + args);
}

TEST(CommandLine, HelpAndVersionAreTheSameInEveryProgram)
{
    for (const Program &p : kPrograms) {
        const ProgramRun help = testsupport::runProgram(p.path, "--help");
        EXPECT_EQ(help.status, 0) << p.name;
        EXPECT_TRUE(help.err.empty()) << p.name << ": " << help.err;
        EXPECT_EQ(help.out.rfind(std::string("Usage: ") + p.name, 0), 0u) << help.out;
        for (const char *line : {"\n  -h, --help ", "\n  --version "})
            EXPECT_NE(help.out.find(line), std::string::npos) << p.name << " lists" << line;
        EXPECT_EQ(testsupport::runProgram(p.path, "-h").out, help.out) << p.name;

        const ProgramRun version = testsupport::runProgram(p.path, "--version");
        EXPECT_EQ(version.status, 0) << p.name;
        EXPECT_EQ(version.out, std::string(p.name) + " " + RANVALE_PROJECT_VERSION + "\n");
        EXPECT_TRUE(version.err.empty()) << version.err;
    }
}

TEST(CommandLine, UnknownOptionsAndFlagsGivenAValueAreRefusedAlike)
{
    struct Flags {
        const char *program;
        std::vector<const char *> flags;
    };
    const Flags table[] = {
        {"ranvale_sim", {"--raw", "--frames", "--help", "--version"}},
        {"ranvale_emu",
         {"--raw", "--frames", "--stats", "--gdb-wait", "--halt-on-failure", "--serial-wait", "--realtime", "--help",
          "--version"}},
        {"ranvale_check", {"--json", "--help", "--version"}},
        {"ranvale_monitor", {"--pace", "--reconnect", "--list", "--json", "--help", "--version"}},
        {"ranvale_board_bench", {"--help", "--version"}},
    };
    for (const Flags &f : table) {
        for (const char *flag : f.flags) {
            // "=true" and "=" are what CLI11 would take as the flag given.
            for (const char *value : {"=0", "=no", "=true", "="}) {
                const std::string args = std::string(flag) + value;
                expectRefused(testsupport::runProgram(pathOf(f.program), args), f.program,
                              std::string(flag) + ": takes no value (give the flag alone)", 2, args);
            }
        }
        for (const char *unknown : {"--bogus", "-x", "--bogus=1"}) {
            expectRefused(testsupport::runProgram(pathOf(f.program), unknown), f.program,
                          std::string(unknown) + ": unknown option (see --help)", 2, unknown);
        }
    }
}

// Numbers are plain decimals in their range: no octal or hex reading, no wrapped -1, nothing past
// 64 bits, no inf or nan, each refused in one line that names the option and echoes the value.
TEST(CommandLine, NumbersArePlainDecimalsInRange)
{
    struct Case {
        const char *program;
        const char *before;  // what the option needs before it
        const char *option;
        std::vector<const char *> bad;
    };
    const std::vector<const char *> whole = {
        "0x10", "-1", "+1", "1e3", " 7", "99999999999999999999999", "18446744073709551616"};
    const std::vector<const char *> real = {"0x10", "inf", "nan", "1e400", "1,5", ""};
    auto with = [](std::vector<const char *> list, std::initializer_list<const char *> more) {
        list.insert(list.end(), more);
        return list;
    };
    std::vector<Case> cases;
    for (const char *runner : {"ranvale_sim", "ranvale_emu"}) {
        cases.push_back({runner, "", "--lines", with(whole, {"1000000001", "4294967297"})});
        cases.push_back({runner, "", "--seed", with(whole, {})});
        cases.push_back({runner, "", "--distance", with(real, {"-1"})});
        cases.push_back({runner, "--distance 1", "--width", with(real, {"-1"})});
        cases.push_back({runner, "--distance 1", "--amplitude", with(real, {"1.01", "-0.1"})});
        for (const char *p : {"--miso-flip", "--miso-drop", "--mosi-flip"})
            cases.push_back({runner, "", p, with(real, {"2", "-0.5"})});
        cases.push_back({runner, "", "--chip-reset-at", with(real, {"-1", "0x10s", "1e20"})});
        cases.push_back({runner, "", "--chip-absent", {"0x10:", "inf:", "1:nan", ":1e400"}});
        cases.push_back({runner, "--vcd /dev/null", "--vcd-window", {"0x1:2", "1:inf", "9.3e9:"}});
    }
    cases.push_back({"ranvale_emu", "", "--gdb", with(whole, {"65536"})});
    cases.push_back({"ranvale_emu", "--gdb 0", "--gdb-breakpoints", with(whole, {"0", "65"})});
    cases.push_back({"ranvale_emu", "", "--serial", {"tcp:0x10", "tcp:-1", "tcp:65536", "tcp:99999999999999999999"}});
    cases.push_back({"ranvale_emu", "", "--pace", with(real, {"0", "1e-300", "-1", "1e7"})});
    cases.push_back({"ranvale_check", "", "--plot-pass", with(whole, {"0", "4294967297"})});
    cases.push_back({"ranvale_check", "", "--deviations", with(whole, {"1000001"})});
    cases.push_back({"ranvale_check", "", "--samplerate", with(whole, {"0"})});
    cases.push_back({"ranvale_monitor", "", "--lines", with(whole, {"1000000001"})});
    cases.push_back({"ranvale_monitor", "", "--chart", with(whole, {"0", "1001"})});
    cases.push_back({"ranvale_monitor", "", "--duration", with(real, {"0", "-1", "1e10"})});
    cases.push_back({"ranvale_monitor", "", "--period", with(real, {"0", "-1", "1e10", "of"})});
    cases.push_back({"ranvale_monitor", "", "--spike", with(real, {"0", "-1", "1001"})});
    for (const Case &c : cases) {
        for (const char *value : c.bad) {
            // The value as the shell passes it: quoted, so blanks and empties stay what they are.
            const std::string args = std::string(c.before) + " " + c.option + " '" + value + "'";
            const ProgramRun o = testsupport::runProgram(pathOf(c.program), args);
            expectRefused(o, c.program, std::string(c.option) + ": '" + value + "' is not ", 2, args);
        }
    }
}

TEST(CommandLine, PlainDecimalsMeanWhatTheySay)
{
    // "010" is ten lines, not eight.
    const ProgramRun sim = testsupport::runProgram(RANVALE_SIM_PATH, "--raw --lines 010 --chip absent-low");
    EXPECT_EQ(sim.status, 0) << sim.err;
    EXPECT_EQ(sim.out.size(), 10 * 37u);
}

// Output that cannot be written is a fault in every program: one line and exit status 1, never a
// death by SIGPIPE (141) or a silent exit.
TEST(CommandLine, StandardOutputThatCannotBeWrittenIsAFault)
{
    char dir[] = "/tmp/ranvale_command_line_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string vcd = std::string(dir) + "/trace.vcd";
    const ProgramRun trace = testsupport::runProgram(RANVALE_SIM_PATH, "--lines 1 --vcd '" + vcd + "'");
    ASSERT_EQ(trace.status, 0) << trace.err;
    struct Case {
        const char *program;
        std::string args;
    };
    std::vector<Case> cases;
    for (const Program &p : kPrograms) {
        cases.push_back({p.name, "--help"});
        cases.push_back({p.name, "--version"});
    }
    cases.push_back({"ranvale_check", "'" + vcd + "'"});
    cases.push_back({"ranvale_check", "--json '" + vcd + "'"});
    cases.push_back({"ranvale_monitor", "--list"});
    cases.push_back({"ranvale_board_bench", ""});
    // A run until stopped ends at the failed write, with its report; the timeout only bounds a
    // run that would not.
    for (const char *runner : {"ranvale_sim", "ranvale_emu"})
        for (const char *args : {"--lines 0", "--lines 0 --raw"}) cases.push_back({runner, args});
    for (const Case &c : cases) {
        const bool endless = c.args.find("--lines 0") != std::string::npos;
        const std::string program = endless ? "/usr/bin/timeout" : pathOf(c.program);
        const std::string args = endless ? "-s KILL 60 '" + std::string(pathOf(c.program)) + "' " + c.args : c.args;
        const auto expectFailed = endless ? expectStopped : [](const ProgramRun &o, const std::string &name,
                                                               const std::string &says, const std::string &shown) {
            expectRefused(o, name, says, 1, shown);
        };
        expectFailed(testsupport::runProgram(program, args + " > /dev/full"), c.program,
                     "writing standard output failed: No space left on device", c.args + " > /dev/full");
        expectFailed(runIntoClosedPipe(program, args), c.program, "writing standard output failed: Broken pipe",
                     c.args + " | (gone)");
        expectRefused(testsupport::runProgram(program, args + " >&-"), c.program, "standard output is closed", 1,
                      c.args + " >&-");
    }
    std::remove(vcd.c_str());
    rmdir(dir);
}

}  // namespace
