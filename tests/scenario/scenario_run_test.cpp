// Both programs running scenarios as CI runs them: the shipped scenarios on the real image and on
// the host build, wrong expectations of every kind, a bad scenario file, and the options a
// scenario replaces; every JUnit report read back by Debian's python3-junitparser.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "background_program.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::runProgram;

// The name is also the prefix each program puts on its own stderr lines, so verdictLines and the
// exact stderr comparisons depend on it. It keeps the two programs' report files apart as well.
struct Runner {
    const char *name;
    const char *path;
};
// The order matters: the suite-naming loop of the bad scenario test runs kRunners[0] alone.
const Runner kRunners[] = {{"ranvale_sim", RANVALE_SIM_PATH}, {"ranvale_emu", RANVALE_EMU_PATH}};

// Each test passes a name of its own, because a second call with the same name deletes what the
// first one's files held.
std::string folder(const std::string &name)
{
    const fs::path dir = fs::path(::testing::TempDir()) / ("scenario_run_" + name);
    // A report left by an earlier run would otherwise be read as this run's. Removing a folder
    // that does not exist is no error.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

// The stream is a temporary, so the file is flushed and closed at the end of that statement,
// before any program is given the path.
std::string write(const std::string &dir, const std::string &name, const std::string &text)
{
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// The report as junitparser reads it.
Json readJUnit(const std::string &path)
{
    const testsupport::ProgramRun r = runProgram(RANVALE_PYTHON3, std::string(RANVALE_JUNIT_CASES) + " '" + path + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    // A failed read gives an empty object instead of parsing output that may not be JSON; the
    // callers' checks on "cases" then stop the test.
    return r.status == 0 ? Json::parse(r.out) : Json::object();
}

// The stderr lines that say a verdict: "PROGRAM: met    NAME: message".
std::vector<std::string> verdictLines(const std::string &err, const std::string &program)
{
    // The three words are padded to seven characters, so each prefix ends where the expectation's
    // name begins. The closing "scenario FILE: 2 of 9 met" line matches none of them and is not
    // counted.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < err.size()) {
        const size_t end = err.find('\n', at);
        const std::string line = err.substr(at, end - at);
        for (const char *o : {"met    ", "FAILED ", "ERROR  "})
            if (line.rfind(program + ": " + o, 0) == 0) lines.push_back(line);
        // A last line without a newline has end == npos: substr clamps the length to what is left,
        // and at moves to the size to end the loop. With "a\nb", at goes 0, 2, 3.
        at = end == std::string::npos ? err.size() : end + 1;
    }
    return lines;
}

// Each .yaml file runs on both programs, and three accounts of the run must agree: the exit
// status, the JUnit cases and the count of verdict lines on stderr.
TEST(ScenarioRun, TheShippedScenariosAreMetOnTheImageAndOnTheHostBuild)
{
    const std::string dir = folder("shipped");
    size_t files = 0;
    for (const auto &entry : fs::directory_iterator(RANVALE_SCENARIOS_DIR)) {
        if (entry.path().extension() != ".yaml") continue;
        ++files;
        for (const Runner &runner : kRunners) {
            // Scenario and program are both in the file name, so no run overwrites another's
            // report.
            const std::string junit = dir + "/" + entry.path().stem().string() + "_" + runner.name + ".xml";
            const testsupport::ProgramRun r =
                runProgram(runner.path, "--scenario " + entry.path().string() + " --junit " + junit);
            EXPECT_EQ(r.status, 0) << runner.name << " " << entry.path() << ":\n" << r.err;
            const Json report = readJUnit(junit);
            // The report is const, and operator[] on a const Json requires the key to exist, so a
            // failed read has to stop here.
            ASSERT_TRUE(report.contains("cases")) << junit;
            EXPECT_EQ(report["failures"], 0);
            EXPECT_EQ(report["errors"], 0);
            // Case 0 is the run itself, so two cases mean at least one expectation was judged. A
            // scenario without expectations would pass while proving nothing.
            ASSERT_GE(report["cases"].size(), 2u);
            EXPECT_EQ(report["cases"][0]["name"], "the run");
            EXPECT_EQ(verdictLines(r.err, runner.name).size(), report["cases"].size()) << r.err;
            for (const Json &c : report["cases"]) {
                EXPECT_EQ(c["outcome"], "passed") << runner.name << " " << entry.path() << ": " << c.dump();
                // get<double> throws when the value is not a number, so this also requires every
                // case to carry a time.
                EXPECT_GE(c["time"].get<double>(), 0);
            }
        }
    }
    // Without a lower bound, an empty or wrong folder would let the loop pass with nothing run.
    EXPECT_GE(files, 5u);
}

// One scenario, every kind of expectation wrong: each its own failed case, with its kind as the
// failure's type and the virtual time of its verdict in the message.
TEST(ScenarioRun, EachKindOfExpectationFailsOnItsOwn)
{
    const std::string dir = folder("wrong");
    // Seven expectations are wrong and the last is met, to show that failures do not spread. Each
    // wrong one is named after its kind, so one string can check both name and type. YAML turns
    // the \n in the last name into a real newline, which the verdict line must escape.
    const std::string wrong = write(dir, "wrong.yaml", R"(name: wrong
duration: 8 s
objects: [{distance: 1.2}]
expect:
  - {name: line, line: 2, shows: "1.20000"}
  - {name: lines, lines: [3 s, 8 s], distance: 2, within: 1 %}
  - {name: appears, appears: "Obj2"}
  - {name: never, never: "1.19981"}
  - {name: finding, finding: controller-in-high}
  - {name: period, period: 1.8 s, within: 0.1 %}
  - {name: byte-interval, byte-interval: 40 ms, within: 1 %}
  - {name: "met\non one line", line: 1, shows: "1.19981"}
)");
    // The wire's faults make the checker's verdict the wrong one.
    const std::string noisy = write(dir, "noisy.yaml", R"(name: noisy
duration: 6 s
faults: {seed: 3, mosi-flip: 0.05, miso-flip: 0.05}
expect:
  - {name: check, check: all}
)");
    // The name is compared with both the case's name and its failure type; says is only searched
    // for within the message.
    struct Expected {
        const char *name;
        const char *says;  // in the message, with the verdict's virtual time
    };
    // The order is that of wrong.yaml, since entry i is compared with case i + 1. The period
    // follows from the other times: 3.595 - 1.853 = 1.742 s, about 3 % from the 1.8 s asked for,
    // where 0.1 % is allowed. The text stops at 1.74 to leave the later digits open, and the
    // byte-interval text stops before its time.
    const std::vector<Expected> wrongCases = {
        {"line", "line 2 at 3.595 s shows 1.19981, not 1.20000"},
        {"lines", "line 2 at 3.595 s shows 1.19981 m, 0.80019 m from 2 m"},
        {"appears", "'Obj2' did not appear in 8.000 s"},
        {"never", "'1.19981' appeared at 1.853 s"},
        {"finding", "controller-in-high did not fire in 8.000 s"},
        {"period", "the interval to line 2 (at 3.595 s) is 1.74"},
        {"byte-interval", "the interval between characters 1 and 2 of line 1 (at "},
    };
    for (const Runner &runner : kRunners) {
        const std::string junit = dir + "/wrong_" + runner.name + ".xml";
        testsupport::ProgramRun r = runProgram(runner.path, "--scenario " + wrong + " --junit " + junit);
        // Status 1 means the scenario ran and an expectation failed; 2 is kept for input or
        // options that cannot be used.
        EXPECT_EQ(r.status, 1) << runner.name << ": " << r.err;
        Json report = readJUnit(junit);
        // One case for the run and eight for the expectations. It is an ASSERT because the indices
        // below go up to 8.
        ASSERT_EQ(report["cases"].size(), 9u) << report.dump();
        EXPECT_EQ(report["failures"], 7);
        EXPECT_EQ(report["errors"], 0);
        EXPECT_EQ(report["cases"][0]["outcome"], "passed") << "the run itself went well";
        EXPECT_EQ(report["cases"][8]["outcome"], "passed");
        for (size_t i = 0; i < wrongCases.size(); ++i) {
            // Case 0 is the run, so the expectations start at 1.
            const Json &c = report["cases"][i + 1];
            EXPECT_EQ(c["name"], wrongCases[i].name);
            EXPECT_EQ(c["outcome"], "failure") << c.dump();
            EXPECT_EQ(c["type"], wrongCases[i].name);
            EXPECT_NE(c["message"].get<std::string>().find(wrongCases[i].says), std::string::npos)
                << runner.name << ": " << c.dump();
        }
        // Verdict lines come in the order of the report's cases: said[1] is the first expectation
        // and said[8] the one that is met.
        const std::vector<std::string> said = verdictLines(r.err, runner.name);
        ASSERT_EQ(said.size(), 9u) << r.err;
        EXPECT_EQ(said[1], std::string(runner.name) + ": FAILED line: line 2 at 3.595 s shows 1.19981, not 1.20000");
        // The C++ literal \\x0A is the four characters \x0A: the newline in the name is printed
        // escaped, so the verdict stays on one line.
        EXPECT_EQ(said[8], std::string(runner.name) + ": met    met\\x0Aon one line: line 1 at 1.853 s shows 1.19981");
        // The two met are the run itself and the last expectation, the same nine that the report
        // counts.
        EXPECT_NE(r.err.find(std::string(runner.name) + ": scenario " + wrong + ": 2 of 9 met, 7 failed in 8.000 s"),
                  std::string::npos)
            << r.err;

        const std::string noisyJUnit = dir + "/noisy_" + runner.name + ".xml";
        r = runProgram(runner.path, "--scenario " + noisy + " --junit " + noisyJUnit);
        EXPECT_EQ(r.status, 1) << runner.name << ": " << r.err;
        report = readJUnit(noisyJUnit);
        // The run and the single check. The run can go well while the checker rejects its trace.
        ASSERT_EQ(report["cases"].size(), 2u);
        EXPECT_EQ(report["cases"][1]["outcome"], "failure");
        EXPECT_NE(report["cases"][1]["message"].get<std::string>().find("ranvale_check: answers FAIL"),
                  std::string::npos)
            << report.dump();
    }
}

TEST(ScenarioRun, ABadScenarioIsExitStatusTwoAndOneErroredCase)
{
    const std::string dir = folder("bad");
    // The fires key on the third line belongs to another kind of expectation than line does. The
    // file has no name key, so its suite is expected to be "bad".
    const std::string bad = write(dir, "bad.yaml", "duration: 5 s\nexpect:\n  - {name: a, line: 1, shows: x, fires: no}\n");
    const std::string says = bad + ": line 3: expect 'a': fires does not go with line";
    // Its suite is named as a good scenario's: by its name, or the file's name without folder and .yaml.
    struct Named {
        std::string file, suite;
        // Json rather than int, so that nullptr can stand for a report without a line.
        Json line;
    };
    const Named named[] = {
        {write(dir, "named.yaml", "expect: []\nname: the named one\nduration: forever\n"), "the named one", 3},
        {write(dir, "unknown.yaml", "duration: 5 s\nname: [not, a, name]\n"), "unknown", 2},
        {dir + "/missing.yaml", "missing", nullptr},
    };
    for (const Named &n : named) {
        // All three runs write this same file, so each report must be read before the next run
        // starts.
        const std::string junit = dir + "/named.xml";
        const testsupport::ProgramRun r = runProgram(kRunners[0].path, "--scenario " + n.file + " --junit " + junit);
        EXPECT_EQ(r.status, 2) << n.file;
        const Json report = readJUnit(junit);
        ASSERT_EQ(report["cases"].size(), 1u) << n.file;
        EXPECT_EQ(report["cases"][0]["suite"], n.suite) << report.dump();
        EXPECT_EQ(report["cases"][0]["line"], n.line) << report.dump();
        // File and line go together: a report without a line names no file either.
        EXPECT_EQ(report["cases"][0]["file"], n.line.is_null() ? Json(nullptr) : Json(n.file)) << report.dump();
    }
    for (const Runner &runner : kRunners) {
        const std::string junit = dir + "/" + runner.name + ".xml";
        const testsupport::ProgramRun r = runProgram(runner.path, "--scenario " + bad + " --junit " + junit);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind(std::string(runner.name) + ": " + says, 0), 0u) << r.err;
        // The first newline is also the last character, so there is exactly one line. An empty
        // stderr would satisfy this too, as both sides become npos, but the prefix check before it
        // rules that out.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        // Nothing may reach standard output from a scenario that was refused.
        EXPECT_TRUE(r.out.empty()) << r.out;
        const Json report = readJUnit(junit);
        ASSERT_EQ(report["cases"].size(), 1u);
        EXPECT_EQ(report["errors"], 1);
        EXPECT_EQ(report["cases"][0]["outcome"], "error");
        EXPECT_EQ(report["cases"][0]["message"].get<std::string>().rfind(says, 0), 0u) << report.dump();
        EXPECT_EQ(report["cases"][0]["suite"], "bad") << report.dump();
        EXPECT_EQ(report["cases"][0]["line"], 3) << report.dump();
    }
}

TEST(ScenarioRun, TheScenarioGivesTheStimulusAndTheOutputOptionsCombineWithIt)
{
    const std::string dir = folder("options");
    const std::string ok = write(dir, "ok.yaml", "duration: 4 s\nexpect: [{name: checked, check: all}]\n");
    for (const Runner &runner : kRunners) {
        // Each entry is an option with its value, tried alone beside a scenario that is otherwise
        // good, so the refusal can only come from that option.
        for (const char *given : {"--distance 1", "--scene " RANVALE_SCENARIOS_DIR "/../scenes/walk.csv", "--lines 3", "--chip absent-high", "--seed 1",
                                  "--mosi-flip 0.1", "--chip-absent 1:2", "--chip-reset-at 1"}) {
            const testsupport::ProgramRun r = runProgram(runner.path, "--scenario " + ok + " " + given);
            // The message names the option without its value: "--chip-absent 1:2" is cut at the
            // space to "--chip-absent".
            const std::string option = std::string(given).substr(0, std::string(given).find(' '));
            EXPECT_EQ(r.status, 2) << runner.name << " " << given;
            EXPECT_EQ(r.err, std::string(runner.name) + ": " + option +
                                 ": not with --scenario, whose file gives the stimulus, the faults and the duration\n");
        }
        testsupport::ProgramRun r = runProgram(runner.path, "--junit " + dir + "/j.xml");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string(runner.name) + ": --junit: needs --scenario FILE\n");
        // The parent folder does not exist, so the report cannot be created. Only the start of the
        // message is compared, leaving the rest of it open.
        r = runProgram(runner.path, "--scenario " + ok + " --junit " + dir + "/no/such/folder/j.xml");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind(std::string(runner.name) + ": --junit: cannot write", 0), 0u) << r.err;
        // A window of the trace would cut the passes the checker reads.
        r = runProgram(runner.path, "--scenario " + ok + " --vcd " + dir + "/window.vcd --vcd-window 1:2");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string(runner.name) +
                             ": --vcd-window: not with a scenario that checks the trace, which ranvale_check reads "
                             "whole\n");

        // The user's own trace is the one the checker reads, and the raw bytes go to standard output.
        const std::string vcd = dir + "/" + runner.name + ".vcd";
        r = runProgram(runner.path, "--scenario " + ok + " --vcd " + vcd + " --raw");
        EXPECT_EQ(r.status, 0) << r.err;
        // file_size throws if the trace is missing, and the bound rules out a file that was
        // created but hardly written.
        EXPECT_GT(fs::file_size(vcd), 1000u);
        // Two lines and the first bytes of the third, which begins at 3.837 s.
        EXPECT_EQ(r.out.size(), 2 * 37u + 4) << r.out;
        EXPECT_NE(r.err.find("met    checked: ranvale_check: every check"), std::string::npos) << r.err;
    }
    // Only the emulator is run with this timing and image. Status 0 means the checker accepted
    // this trace as well.
    const testsupport::ProgramRun exact =
        runProgram(RANVALE_EMU_PATH, "--scenario " + ok + " --timing exact-loop --elf " RANVALE_IMAGE_NOLTO_ELF);
    EXPECT_EQ(exact.status, 0) << exact.err;
}

// A signal ends a scenario as it ends any run: the report and the JUnit file are written, what
// was decided stands, the rest is in error, and the exit status is 128 + the signal.
TEST(ScenarioRun, ASignalEndsItWithTheReportWritten)
{
    const std::string dir = folder("signal");
    const std::string hour = write(dir, "hour.yaml", R"(duration: 3600 s
expect:
  - {name: first, line: 1, shows: "1.19981"}
  - {name: never, never: "11.2390"}
)");
    const std::string junit = dir + "/j.xml";
    // The reference timing runs a pass in about a fifth of a second: the hour is far off.
    testsupport::BackgroundProgram emu(RANVALE_EMU_PATH,
                                       "--timing exact-loop --scenario " + hour + " --junit " + junit);
    ASSERT_TRUE(emu.waitForOutput(40, 60)) << "the first line";
    emu.signal(SIGTERM);
    const testsupport::ProgramRun r = emu.finish(60);
    // SIGTERM is 15 on Linux, so the status is 143, distinct from the 1 of a failed expectation
    // and the 2 of bad input.
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    const Json report = readJUnit(junit);
    ASSERT_EQ(report["cases"].size(), 3u) << report.dump();
    EXPECT_EQ(report["cases"][0]["outcome"], "error");
    // The virtual time after "at" depends on when the signal arrived, so only the start is
    // compared.
    EXPECT_EQ(report["cases"][0]["message"].get<std::string>().rfind("interrupted by SIGTERM at ", 0), 0u);
    EXPECT_EQ(report["cases"][1]["outcome"], "passed") << "line 1 came before the signal";
    EXPECT_EQ(report["cases"][2]["outcome"], "error");
}

}  // namespace
