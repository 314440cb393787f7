// The built ranvale_check program, run as a user would on traces of the two programs that run the
// firmware: verdicts, exit status, JSON, the timing picture and one-line errors for bad input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_program.h"

namespace {

using testsupport::ProgramRun;
using Json = nlohmann::json;

// Builds a path in TMPDIR, or in /tmp when that variable is unset or empty. The process id keeps
// test processes running side by side apart, but within one process the same name gives the same
// path, so a caller must pick a name no other test still needs.
std::string scratch(const std::string &name)
{
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/ranvale_check_program_" + std::to_string(getpid()) + "_" + name;
}

// `args` is shell text: callers put paths in single quotes themselves, and a redirection such as
// `> /dev/full` can be appended.
ProgramRun check(const std::string &args) { return testsupport::runProgram(RANVALE_CHECK_PATH, args); }

// A trace of `program` (3 lines) and the same as sigrok sessions at 8, 4 and about 24 MHz, made once.
struct Traces {
    std::string vcd, sr;              // sr: the 8 MHz session
    // The order matters to callers that index it: [0] is the 4 MHz session, [1] the 24.39 MHz one.
    std::vector<std::string> others;  // 4 MHz and 24.39 MHz (downsampled by 41)
};

// Converts a trace with sigrok-cli and returns the session's path. The last four characters of
// `vcd` are cut as its extension and the factor goes into the name, so "emu.vcd" at 125 becomes
// "emu_125.sr" and sessions of one trace do not overwrite each other.
std::string session(const std::string &vcd, int downsample)
{
    const std::string sr = vcd.substr(0, vcd.size() - 4) + "_" + std::to_string(downsample) + ".sr";
    const std::string command = std::string(SIGROK_CLI) + " -i '" + vcd +
                                "' -I vcd:downsample=" + std::to_string(downsample) + " -o '" + sr + "' 2>&1";
    // EXPECT rather than ASSERT, because ASSERT can only return from a void function. After a
    // failed conversion the path is still returned, and the test goes on with it.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return sr;
}

// Runs the program once and derives the three sessions from that one trace, so a difference
// between their verdicts can only come from the sampling.
Traces traces(const std::string &program, const std::string &extra, const std::string &name)
{
    Traces t{scratch(name + ".vcd"), "", {}};
    // Three lines mean three passes. Other tests rely on that number: the JSON test counts 3
    // passes, and the plot test asks for pass 2 and expects pass 99 to be refused.
    ProgramRun made = testsupport::runProgram(program, "--lines 3 " + extra + " --vcd '" + t.vcd + "'");
    EXPECT_EQ(made.status, 0) << made.err;
    // The factor divides the trace's 1 ns steps: 1,000,000,000 / 125 is 8 MHz, / 250 is 4 MHz and
    // / 41 is about 24.39 MHz.
    t.sr = session(t.vcd, 125);
    t.others = {session(t.vcd, 250), session(t.vcd, 41)};
    return t;
}

// The local static is filled on the first call and reused afterwards, so a run that selects no
// test needing it never starts the emulator. The files behind it are shared: a test may read or
// copy them but must not change or remove them.
const Traces &emuTraces()
{
    static const Traces t = traces(RANVALE_EMU_PATH, "", "emu");
    return t;
}

// Made on first use and shared in the same way. Tests that need a damaged or renamed capture work
// on a copy of these files.
const Traces &simTraces()
{
    static const Traces t = traces(RANVALE_SIM_PATH, "", "sim");
    return t;
}

TEST(RanvaleCheck, TracesOfBothProgramsPassWithTheChannelsFoundByActivity)
{
    for (const Traces *t : {&emuTraces(), &simTraces()}) {
        for (const std::string &file : {t->vcd, t->sr, t->others[0], t->others[1]}) {
            ProgramRun o = check("'" + file + "'");
            EXPECT_EQ(o.status, 0) << o.out << o.err;
            EXPECT_NE(o.out.find("verdict: every check holds"), std::string::npos) << o.out;
            // The blanks are part of the match, so a change to the report's column widths fails
            // this test too.
            EXPECT_NE(o.out.find("clock           SCLK_PA11  found by activity"), std::string::npos) << o.out;
            EXPECT_NE(o.out.find("UART TX         TX_PA27    found by activity"), std::string::npos) << o.out;
            EXPECT_EQ(o.out.find("FAIL"), std::string::npos) << o.out;
            EXPECT_TRUE(o.err.empty()) << o.err;
        }
    }
}

TEST(RanvaleCheck, NamedChannelsAndJsonForCi)
{
    // A pin alone names the line its trace calls by function and pin.
    ProgramRun o = check("--json --clk PA11 --mosi PA18 --miso PA4 --tx PA27 '" + emuTraces().sr + "'");
    EXPECT_EQ(o.status, 0) << o.err;
    const Json report = Json::parse(o.out);
    EXPECT_EQ(report["verdict"], "pass") << o.out;
    EXPECT_EQ(report["channels"]["clock"]["name"], "PA11");  // as named
    EXPECT_EQ(report["channels"]["clock"]["named"], true);
    // ASSERT, since an empty list would let the loop below pass without checking anything.
    ASSERT_EQ(report["passes"].size(), 3u) << o.out;
    for (const Json &pass : report["passes"]) {
        EXPECT_EQ(pass["distance_text"], "1.19981") << pass;
        EXPECT_EQ(pass["line_digits"], "1.19981") << pass;
    }

    // Only `vcd` and `sr` are used here; this trace has no shared copy because its chip is absent.
    Traces absent{scratch("absent.vcd"), "", {}};
    ASSERT_EQ(
        testsupport::runProgram(RANVALE_SIM_PATH, "--lines 3 --chip absent-low --vcd '" + absent.vcd + "'").status, 0);
    absent.sr = session(absent.vcd, 125);
    ProgramRun f = check("--json '" + absent.sr + "'");
    // Status 1 says the capture was read and a check failed; bad input gives 2.
    EXPECT_EQ(f.status, 1) << f.err;
    const Json failed = Json::parse(f.out);
    EXPECT_EQ(failed["verdict"], "fail") << f.out;
    // Searching the whole dumped report finds the message wherever it stands in the structure.
    EXPECT_NE(failed.dump().find("no chip answering"), std::string::npos) << f.out;
}

// Traces of both programs with and without a chip, the static outputs in them (driven high from
// start-up): controller-in is the line that changes while the clock runs, never one that only
// idles, so a missing chip fails the answers and nothing else, and named lines are held as named.
TEST(RanvaleCheck, ControllerInIsTheLineThatMovesWithTheClock)
{
    struct Case {
        const char *program, *chip, *miso;  // miso: named on the command line, "" to find it
        const char *controllerIn;           // the line taken ("" none)
        const char *answers, *endToEnd;     // their verdicts
        const char *says;                   // in the answers' first deviation
    };
    const Case cases[] = {
        {RANVALE_SIM_PATH, "ok", "", "PA4", "pass", "pass", ""},
        {RANVALE_EMU_PATH, "ok", "", "PA4", "pass", "pass", ""},
        {RANVALE_SIM_PATH, "absent-low", "", "", "fail", "absent", "(at one level: POCI_PA4 low, HIGH_PA2 high,"},
        {RANVALE_EMU_PATH, "absent-low", "", "", "fail", "absent", "(at one level: POCI_PA4 low, HIGH_PA2 high,"},
        {RANVALE_SIM_PATH, "absent-high", "", "", "fail", "absent", "(at one level: POCI_PA4 high, HIGH_PA2 high,"},
        {RANVALE_EMU_PATH, "absent-high", "", "", "fail", "absent", "(at one level: POCI_PA4 high, HIGH_PA2 high,"},
        {RANVALE_SIM_PATH, "absent-low", "PA4", "PA4", "fail", "pass", "controller-in PA4 stays low"},
        {RANVALE_EMU_PATH, "absent-high", "PA4", "PA4", "fail", "pass", "controller-in PA4 stays high"},
        // A static output named as controller-in: its level is the reply, which the lines then contradict.
        {RANVALE_SIM_PATH, "absent-low", "PA2", "PA2", "fail", "fail", "controller-in PA2 stays high"},
    };
    // One path serves all rows: each run writes its trace over the last, and the check reads it
    // before the next row starts.
    const std::string vcd = scratch("chip.vcd");
    for (const Case &c : cases) {
        const std::string what = std::string(c.program) + " --chip " + c.chip + " --miso '" + c.miso + "'";
        ProgramRun made = testsupport::runProgram(c.program, std::string("--lines 3 --chip ") + c.chip + " --vcd '" + vcd + "'");
        ASSERT_EQ(made.status, 0) << made.err;
        // An empty `miso` leaves the option out altogether, so the program has to find the line
        // itself; "PA4" gives `--json --miso PA4 'FILE'`.
        ProgramRun o = check(std::string("--json ") + (*c.miso ? std::string("--miso ") + c.miso + " " : "") + "'" + vcd + "'");
        // Only these two verdicts vary between rows, so they alone decide the exit status: "pass"
        // and "pass" expect 0, while "fail" with "absent" expects 1.
        const bool holds = std::string(c.answers) == "pass" && std::string(c.endToEnd) == "pass";
        EXPECT_EQ(o.status, holds ? 0 : 1) << what << "\n" << o.out << o.err;
        // Tested before parsing, so broken output is shown in the failure message instead of
        // ending the test with a parse exception.
        ASSERT_TRUE(Json::accept(o.out)) << what << "\n" << o.out;
        const Json report = Json::parse(o.out);
        const Json &in = report["channels"]["controller-in"]["name"];
        if (*c.controllerIn) {
            ASSERT_TRUE(in.is_string()) << what;
            // A substring search, because a line found by activity carries its full trace name,
            // such as POCI_PA4, while a named one is reported as it was named.
            EXPECT_NE(in.get<std::string>().find(c.controllerIn), std::string::npos) << what << ": " << in;
        } else {
            EXPECT_TRUE(in.is_null()) << what << ": " << in;
        }
        for (const Json &k : report["checks"]) {
            const std::string id = k["id"];
            // Any check other than these two must pass in every row, which is what shows that a
            // missing chip spoils nothing else.
            const std::string want = id == "answers" ? c.answers : id == "end-to-end" ? c.endToEnd : "pass";
            EXPECT_EQ(k["verdict"], want) << what << ": " << k;
            if (id == "answers" && *c.says) {
                // The next line reads element 0, which must exist: indexing past the end of a
                // constant JSON array is undefined.
                ASSERT_FALSE(k["deviations"].empty()) << what;
                EXPECT_NE(k["deviations"][0]["text"].get<std::string>().find(c.says), std::string::npos)
                    << what << ": " << k;
            }
        }
    }
}

// A capture's name is not always UTF-8: the JSON stays valid, other bytes become U+FFFD.
TEST(RanvaleCheck, JsonNamesACaptureWhateverBytesItsNameHas)
{
    struct Case {
        std::string name, shown;
    };
    // The first name holds a valid two-byte UTF-8 letter and must come through unchanged. In the
    // second, the lone byte FC is not valid UTF-8, so the three bytes EF BF BD, which encode
    // U+FFFD, stand in its place.
    const Case cases[] = {{"M\xc3\xbcn.vcd", "M\xc3\xbcn.vcd"}, {"M\xfcn.vcd", "M\xef\xbf\xbdn.vcd"}};
    for (const Case &c : cases) {
        const std::string path = scratch(c.name);
        // A copy leaves the shared trace under its own name for later tests. Without the overwrite
        // option, a file already at that path would make this throw.
        std::filesystem::copy_file(simTraces().vcd, path, std::filesystem::copy_options::overwrite_existing);
        ProgramRun o = check("--json '" + path + "'");
        // Removed before the checks, so a failing ASSERT leaves no copy behind.
        std::filesystem::remove(path);
        EXPECT_EQ(o.status, 0) << o.err;
        ASSERT_TRUE(Json::accept(o.out)) << o.out;
        EXPECT_EQ(Json::parse(o.out)["capture"], scratch(c.shown));
    }
}

// The emulator's wire faults, seen in its trace at the controller's pins: each fails the chip's
// answers with its own reason, and no other check.
TEST(RanvaleCheck, WireFaultsOfTheEmulatorFailOnlyTheAnswers)
{
    struct Case {
        const char *options, *says;
    };
    const Case cases[] = {
        {"--mosi-flip 1", "no chip answering"},  // every frame rejected: controller-in never moves
        {"--miso-flip 1", "closing byte"},
        {"--chip-reset-at 2.0", "empty result"},  // inside the second pass's measuring wait
        {"--chip-absent 1.9:2.2", "no chip answering this request: controller-in stays high"},
        {"--miso-drop 1", "controller-in POCI_PA4 stays high through the whole capture"},
    };
    const std::string vcd = scratch("wire.vcd");
    for (const Case &c : cases) {
        ProgramRun made =
            testsupport::runProgram(RANVALE_EMU_PATH, std::string("--lines 3 ") + c.options + " --vcd '" + vcd + "'");
        // A wire fault is not an error of the emulator: it still finishes its three lines with
        // status 0, and only the check of the trace reports it.
        ASSERT_EQ(made.status, 0) << made.err;
        ProgramRun o = check("'" + vcd + "'");
        EXPECT_EQ(o.status, 1) << c.options << "\n" << o.out;
        // The leading newline ties FAIL to the start of a line, so the word inside other text does
        // not count.
        EXPECT_NE(o.out.find("\nFAIL           answers"), std::string::npos) << c.options << "\n" << o.out;
        // The first and last match being the same means there is exactly one. With no match at all
        // both would be npos and equal too, so this needs the line above.
        EXPECT_EQ(o.out.find("\nFAIL"), o.out.rfind("\nFAIL")) << c.options << ": one failed check\n" << o.out;
        EXPECT_NE(o.out.find(c.says), std::string::npos) << c.options << "\n" << o.out;
    }
}

TEST(RanvaleCheck, PlotsOnePassAsAPicture)
{
    const std::string png = scratch("pass.png");
    ProgramRun o = check("--plot '" + png + "' --plot-pass 2 '" + simTraces().sr + "'");
    EXPECT_EQ(o.status, 0) << o.err;
    std::ifstream in(png, std::ios::binary);
    // Filled with zeros, so a missing or short file cannot match the eight-byte PNG signature.
    std::string magic(8, '\0');
    in.read(&magic[0], 8);
    EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n");
    // Has to go before the second run, whose last check is that no file exists at this path.
    std::remove(png.c_str());
    ProgramRun missing = check("--plot '" + png + "' --plot-pass 99 '" + simTraces().sr + "'");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "") << "refused before the report";
    EXPECT_EQ(missing.err,
              "ranvale_check: --plot-pass: no pass 99 with its frames in the capture, which holds 3 passes\n");
    EXPECT_FALSE(std::ifstream(png).good());
}

TEST(RanvaleCheck, ACaptureOfOnePassCountsItInTheSingular)
{
    const std::string vcd = scratch("one.vcd");
    ASSERT_EQ(testsupport::runProgram(RANVALE_SIM_PATH, "--lines 1 --vcd '" + vcd + "'").status, 0);
    const ProgramRun o = check("'" + vcd + "'");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    // The blank before each 1 keeps a number such as 11 from matching, and the text after "pass"
    // rules out "passes".
    for (const char *says : {" 1 pass (1 whole): ", " over 1 pass, expected ", " 1 reply, each closed by ",
                             " 1 line shows the distance the firmware makes of its pass's reply\n"})
        EXPECT_NE(o.out.find(says), std::string::npos) << says << " in\n" << o.out;
}

TEST(RanvaleCheck, AReportThatCannotBeWrittenIsAFault)
{
    // Every write to /dev/full fails for lack of space. The capture itself passes, so status 1
    // here comes from the failed output alone.
    ProgramRun o = check("'" + simTraces().sr + "' > /dev/full");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "ranvale_check: writing standard output failed: No space left on device\n");
}

TEST(RanvaleCheck, BadInputGivesOneLineAndStatus2)
{
    const std::string empty = scratch("empty.sr");
    // Opening for output creates the file, and closing it at once leaves it with zero bytes.
    std::ofstream(empty).close();
    const std::string truncated = scratch("truncated.sr");
    {
        std::ifstream in(simTraces().sr, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A sigrok session is a zip archive with its directory at the end, so the first half alone
        // lacks it. The temporary stream closes at the end of the statement, which puts the bytes
        // in the file before the check reads it.
        std::ofstream(truncated, std::ios::binary) << all.substr(0, all.size() / 2);
    }
    // A well-formed trace whose one variable is a real number, so it parses but offers no logic
    // line.
    const std::string noSignals = scratch("real.vcd");
    std::ofstream(noSignals) << "$timescale 1 ns $end\n$scope module top $end\n$var real 64 ! volts $end\n"
                                "$upscope $end\n$enddefinitions $end\n#0\nr1.5 !\n#100\nr2.5 !\n";
    // Two wires that never change over 5 ms: D0 stays high and D1 low. The final entry repeats
    // D0's value, which lengthens the capture without adding an edge.
    const std::string quiet = scratch("quiet.vcd");
    std::ofstream(quiet) << "$timescale 1 ns $end\n$scope module top $end\n$var wire 1 ! D0 $end\n"
                            "$var wire 1 \" D1 $end\n$upscope $end\n$enddefinitions $end\n#0\n1!\n0\"\n#5000000\n1!\n";
    struct Case {
        std::string args, says;
    };
    // The session at factor 1000 is made while this table is built. It samples at 1 MHz, once per
    // bit of a 1 Mbit/s clock, too seldom to show the clock's edges.
    const Case cases[] = {
        {"'" + empty + "'", "empty"},
        {"'" + truncated + "'", "truncated"},
        {"'" + noSignals + "'", "no logic channels"},
        {"'" + quiet + "'", "no activity"},
        {"--clk D7 '" + simTraces().sr + "'", "--clk D7: no such channel"},
        {"--miso nowhere '" + simTraces().sr + "'", "--miso nowhere: no such channel"},
        {"'" + scratch("missing.sr") + "'", "missing.sr: cannot be opened: No such file or directory"},
        {"'" + session(simTraces().vcd, 1000) + "'", "too slow for the 1 Mbit/s SPI clock"},
        {"--deviations many '" + simTraces().sr + "'", "--deviations"},
        {"--bogus", "--bogus"},
        {"--json=1 '" + simTraces().sr + "'", "--json: takes no value"},
        {"--plot-pass 2 '" + simTraces().sr + "'", "--plot-pass: needs --plot FILE"},
        // Found only after the whole check, with no reason, once.
        {"--plot /nonexistent/x.png '" + simTraces().sr + "'",
         "--plot: cannot write '/nonexistent/x.png': No such file or directory"},
        {"--help=no", "--help: takes no value"},
        {"", "no capture"},
    };
    for (const Case &c : cases) {
        ProgramRun o = check(c.args);
        EXPECT_EQ(o.status, 2) << c.args;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.args << ": " << o.err;
        EXPECT_EQ(o.err.rfind("ranvale_check: ", 0), 0u) << o.err;
        // The first newline must be the last byte. For empty text both sides are the largest
        // size_t and compare equal, so it is the prefix check above that catches a silent exit.
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
        // Holds even for the plot that cannot be written, which is noticed only after the check
        // has run: the report must not be printed before that.
        EXPECT_TRUE(o.out.empty()) << o.out;
    }
}

}  // namespace
