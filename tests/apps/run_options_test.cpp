/*
 * Checks how command-line text becomes a sim::RunSetup, and how bad text is refused with a
 * one-line message that begins with the option at fault. Several tests pass an argument list to
 * refusal, which turns a UsageError into a string, and then read the setup it filled. Parse drives
 * an apps::Program directly, to mix the shared options with a program's own. The number and
 * time-window parsers are called without an option around them, and sim::LineCollector is fed a
 * byte stream by hand.
 */
#include "apps/run_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "protocol/line.h"
#include "scratch_dir.h"
#include "sim/distance_lines.h"
#include "sim/run.h"

namespace {

const std::string kLabel(protocol::labelField());

// What parsing `args` with the shared options alone refuses, "" when they parse.
std::string refusal(const std::vector<std::string> &args, sim::RunSetup &setup)
{
    // Only UsageError counts as a refusal; another exception type escapes to the test. The setup
    // is filled in place, so a test asserts that the result is empty before it reads the fields.
    try {
        apps::parseRunOptions(args, setup);
    } catch (const apps::UsageError &e) {
        return e.what();
    }
    return "";
}

TEST(LineCollector, CutsLinesAtCrLfAndTimesTheirLastByte)
{
    sim::LineCollector collector;
    // One stray byte comes first, and the stream ends in a lone CR with no LF after it. The second
    // line must still be collected, and that CR is not counted as stray.
    std::string stream = "x" + kLabel + "1.19981" + kLabel + "10.0001" + "\r";
    double t = 0;
    for (char c : stream) collector.add(static_cast<uint8_t>(c), t += 1);
    ASSERT_EQ(collector.lines().size(), 2u);
    EXPECT_EQ(collector.lines()[0].bytes, kLabel + "1.19981");
    // The stray byte arrives at 1, the label takes 30 bytes (CR LF, 23 of text, 5 zeros) and the
    // number 7, so the last digit arrives at 1 + 30 + 7 = 38. The CR that follows comes at 39 and
    // must not set the time.
    EXPECT_EQ(collector.lines()[0].seconds, 38);
    EXPECT_EQ(protocol::numberField(collector.lines()[1]), "10.0001");
    EXPECT_EQ(collector.strayBytes(), 1u);
}

TEST(RunOptions, DefaultsAndValues)
{
    sim::RunSetup o;
    ASSERT_EQ(refusal({}, o), "");
    ASSERT_EQ(o.scene.at(0).size(), 1u);
    EXPECT_EQ(o.scene.at(0)[0].distanceMetres, 1.2);
    EXPECT_EQ(o.lines, 5);
    EXPECT_EQ(o.chip, sim::ChipPresence::ok);

    sim::RunSetup p;
    // A repeated --distance adds an object instead of replacing the last one, and --width and
    // --amplitude apply to the object whose --distance came before them. So 480 goes to the object
    // at 2.5 m and amplitude 1 to the one at 0.4 m.
    ASSERT_EQ(refusal({"--distance", "2.5", "--width", "480", "--distance=0.4", "--amplitude", "1", "--lines=3",
                       "--chip", "absent-low", "--raw"},
                      p),
              "");
    const std::vector<sim::SceneObject> objects = p.scene.at(0);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0].distanceMetres, 2.5);
    EXPECT_EQ(objects[0].widthMicroseconds, 480);
    EXPECT_EQ(objects[1].distanceMetres, 0.4);
    EXPECT_EQ(objects[1].amplitude, 1.0);
    EXPECT_EQ(p.lines, 3);
    EXPECT_EQ(p.chip, sim::ChipPresence::absentLow);
    EXPECT_TRUE(p.outputs.raw);
}

TEST(RunOptions, BadOptionsAndValuesNameTheOption)
{
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    // Some values sit just past a limit: 1000000001 is one over the largest line count, and 5:4
    // ends before it starts. Others, such as nan, 0x10 and a leading space, are forms that strtod
    // would accept.
    const Case cases[] = {
        {{"--lines", "1000000001"}, "--lines"},
        {{"--lines", "abc"}, "--lines"},
        {{"--lines"}, "--lines"},
        {{"--distance", "-1"}, "--distance"},
        {{"--distance", "1m"}, "--distance"},
        {{"--distance", "nan"}, "--distance"},
        {{"--distance", "0x10"}, "--distance"},
        {{"--distance", " 1"}, "--distance"},
        {{"--chip", "maybe"}, "--chip"},
        {{"--width", "100"}, "--width"},
        {{"--distance", "1", "--amplitude", "1.5"}, "--amplitude"},
        {{"--frobnicate"}, "--frobnicate"},
        {{"--seed", "-1"}, "--seed"},
        {{"--seed", "123456789012345678901"}, "--seed"},
        {{"--miso-flip", "1.01"}, "--miso-flip"},
        {{"--miso-drop", "-0.5"}, "--miso-drop"},
        {{"--mosi-flip", "x"}, "--mosi-flip"},
        {{"--chip-reset-at", "-1"}, "--chip-reset-at"},
        {{"--chip-absent", "5"}, "--chip-absent"},
        {{"--chip-absent", "5:4"}, "--chip-absent"},
        {{"--chip", "absent-high", "--chip-reset-at", "1"}, "--chip-reset-at"},
        // Flags take no value: "--raw=0" must not turn raw output on.
        {{"--raw=0"}, "--raw"},
        {{"--frames=no"}, "--frames"},
        {{"--help=1"}, "--help"},
        {{"--raw=true"}, "--raw"},
        {{"--raw="}, "--raw"},
        {{"--vcd", "t.vcd", "--vcd-window", "9.3e9:"}, "--vcd-window"},
        {{"--vcd", "t.vcd", "--vcd-window=:1e20"}, "--vcd-window"},
        // What the user typed is echoed, control bytes and all, on one line.
        {{"--chip", "ok\nabsent"}, "--chip"},
        {{"--bogus\r\n"}, "--bogus"},
    };
    for (const Case &c : cases) {
        sim::RunSetup o;
        const std::string error = refusal(c.args, o);
        EXPECT_FALSE(error.empty()) << c.named;
        // rfind with position 0 can match only at the start, so this is a starts-with test. The
        // newline check after it matters most for the typed values that hold a newline themselves.
        EXPECT_EQ(error.rfind(c.named, 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

// A scene file given by --scene: read, parsed, or refused in one line naming the file and the line.
TEST(RunOptions, SceneFile)
{
    const testsupport::ScratchDir scratch("run_options_test");
    const std::string &dir = scratch.path();
    auto file = [&dir](const std::string &name, const std::string &text) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    };
    const std::string good = file("good.csv", "time_s,distance_m\n0,4\n10,1\n");
    sim::RunSetup o;
    ASSERT_EQ(refusal({"--scene=" + good}, o), "");
    EXPECT_TRUE(o.scene.moves());
    // Between rows the distance is interpolated linearly: half way from 4 m at 0 s to 1 m at 10 s
    // is 4 - 3 * 5 / 10 = 2.5.
    EXPECT_DOUBLE_EQ(o.scene.at(5).front().distanceMetres, 2.5);
    sim::RunSetup still;
    ASSERT_EQ(refusal({"--distance", "3"}, still), "");
    EXPECT_FALSE(still.scene.moves());
    EXPECT_DOUBLE_EQ(still.scene.at(5).front().distanceMetres, 3);

    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::string malformed = file("malformed.csv", "time_s,distance_m\n0,4\n2,four\n");
    const std::string disordered = file("disordered.csv", "time_s,distance_m\n0,4\n2,3\n1,2\n");
    const Case cases[] = {
        {{"--scene", dir + "/missing.csv"}, "--scene: cannot read '" + dir + "/missing.csv': No such file"},
        {{"--scene", dir}, "--scene: cannot read '" + dir + "'"},
        {{"--scene", malformed}, "--scene: " + malformed + ": line 3: column 2 (distance_m): 'four'"},
        {{"--scene", disordered}, "--scene: " + disordered + ": line 4: time '1' s does not come after"},
        {{"--scene", good, "--distance", "1"}, "--scene: give either --scene FILE or --distance"},
        {{"--scene"}, "--scene: missing value"},
    };
    for (const Case &c : cases) {
        sim::RunSetup bad;
        const std::string error = refusal(c.args, bad);
        EXPECT_FALSE(error.empty()) << c.says;
        EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

TEST(RunOptions, WireFaults)
{
    sim::RunSetup o;
    // --chip-reset-at and --chip-absent gather their values in the order given, and units scale to
    // seconds: 200ms becomes 0.2. The window 10s: has no end, which is stored as INFINITY. The
    // seed is the largest 64-bit value, which a double could not hold exactly.
    ASSERT_EQ(
        refusal({"--seed", "18446744073709551615", "--miso-flip", "0.25", "--miso-drop=1", "--mosi-flip", "0",
                 "--chip-reset-at", "1.5", "--chip-reset-at=200ms", "--chip-absent", "3:4.5", "--chip-absent", "10s:"},
                o),
        "");
    EXPECT_EQ(o.faults.seed, 18446744073709551615ull);
    EXPECT_EQ(o.faults.misoFlip, 0.25);
    EXPECT_EQ(o.faults.misoDrop, 1.0);
    EXPECT_EQ(o.faults.mosiFlip, 0.0);
    EXPECT_EQ(o.faults.chipResets, (std::vector<double>{1.5, 0.2}));
    ASSERT_EQ(o.faults.chipAbsent.size(), 2u);
    EXPECT_EQ(o.faults.chipAbsent[0].off, 3.0);
    EXPECT_EQ(o.faults.chipAbsent[0].on, 4.5);
    EXPECT_EQ(o.faults.chipAbsent[1].on, INFINITY);
    EXPECT_TRUE(o.faults.any());
    sim::RunSetup none;
    // Nor does --chip absent-low count as a wire fault.
    ASSERT_EQ(refusal({"--seed", "3", "--chip", "absent-low"}, none), "") << "a seed alone faults nothing";
    EXPECT_FALSE(none.faults.any());
}

// A program's own options beside the shared ones, under the house's rules whatever CLI11 would
// take by default: flags refuse every value, a value given with '=' may be empty, the last one
// given wins, and numbers are plain decimals.
TEST(RunOptions, ProgramsAddTheirOwnOptions)
{
    // The --timing handler captures this and --stats is bound to a member, so a Parse must not be
    // copied or moved once built.
    struct Parse {
        apps::Program program{"ranvale_test", "Usage: ranvale_test [options]\n"};
        sim::RunSetup setup;
        std::string timing;
        bool stats = false;
        Parse()
        {
            apps::addRunOptions(program, setup);
            program.option("--timing", "MODE", "", [this](const std::string &v) {
                // The handler does not give its option's name: parse turns this exception into a
                // UsageError and puts "--timing: " in front.
                if (v.empty()) throw apps::notA(v, "a timing");
                timing = v;
            });
            program.flag("--stats", stats, "");
        }
        std::string error(const std::vector<std::string> &args)
        {
            try {
                program.parse(args);
            } catch (const apps::UsageError &e) {
                return e.what();
            }
            return "";
        }
    };
    Parse ok;
    EXPECT_EQ(ok.error({"--timing", "exact", "--lines", "2", "--stats", "--timing=fast", "--lines=3"}), "");
    EXPECT_EQ(ok.timing, "fast");
    EXPECT_EQ(ok.setup.lines, 3);
    EXPECT_TRUE(ok.stats);
    Parse help;
    EXPECT_EQ(help.program.parse({"--lines", "2", "-h"}), apps::Program::Parsed::help);
    Parse version;
    EXPECT_EQ(version.program.parse({"--version"}), apps::Program::Parsed::version);

    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // These messages are compared whole. --timing= takes the empty text after '=' as its value and
    // does not reach for exact, the next argument. 18446744073709551617 is 2^64 + 1, which would
    // pass as 1 if it wrapped.
    const Case cases[] = {
        {{"--timing"}, "--timing: missing value"},
        {{"--timing=", "exact"}, "--timing: '' is not a timing"},
        {{"--stats=true"}, "--stats: takes no value (give the flag alone)"},
        {{"--stats="}, "--stats: takes no value (give the flag alone)"},
        {{"--version=1"}, "--version: takes no value (give the flag alone)"},
        {{"--lines", "2", "extra"}, "extra: unknown option (see --help)"},
        {{"--lines", "010x"}, "--lines: '010x' is not a line count from 0 (until stopped) to 1000000000"},
        {{"--lines", "0x10"}, "--lines: '0x10' is not a line count from 0 (until stopped) to 1000000000"},
        {{"--lines", "-1"}, "--lines: '-1' is not a line count from 0 (until stopped) to 1000000000"},
        {{"--lines", "18446744073709551617"},
         "--lines: '18446744073709551617' is not a line count from 0 (until stopped) to 1000000000"},
        {{"--seed", "18446744073709551616"},
         "--seed: '18446744073709551616' is not a seed from 0 to 18446744073709551615"},
        {{"--seed", "+1"}, "--seed: '+1' is not a seed from 0 to 18446744073709551615"},
    };
    for (const Case &c : cases) {
        Parse p;
        EXPECT_EQ(p.error(c.args), c.error);
    }
    Parse decimal;
    EXPECT_EQ(decimal.error({"--lines", "010"}), "");
    EXPECT_EQ(decimal.setup.lines, 10) << "plain decimal, not octal";
}

TEST(Numbers, PlainDecimalsInRange)
{
    struct Whole {
        const char *text;
        bool ok;
        uint64_t value;
    };
    for (Whole c : {Whole{"0", true, 0}, Whole{"18446744073709551615", true, UINT64_MAX}, Whole{"007", true, 7},
                    Whole{"18446744073709551616", false, 0}, Whole{"99999999999999999999999", false, 0},
                    Whole{"", false, 0}, Whole{" 1", false, 0}, Whole{"1 ", false, 0}, Whole{"-1", false, 0},
                    Whole{"+1", false, 0}, Whole{"0x1", false, 0}, Whole{"1e3", false, 0}}) {
        // 12345 is none of the expected values, so a success that did not write v would show.
        uint64_t v = 12345;
        EXPECT_EQ(apps::parseWhole(c.text, 0, UINT64_MAX, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    uint64_t v;
    // 4294967297 is 2^32 + 1: cut to 32 bits it would be 1, which is inside the range.
    EXPECT_FALSE(apps::parseWhole("4294967297", 1, 1000000, v)) << "out of range, not wrapped";

    struct Real {
        const char *text;
        bool ok;
        double value;
    };
    // 1e400 is above the largest double, about 1.8e308, and is refused instead of becoming
    // infinity.
    for (Real c : {Real{"1.5", true, 1.5}, Real{"-2e-3", true, -2e-3}, Real{".5", true, 0.5}, Real{"1e400", false, 0},
                   Real{"inf", false, 0}, Real{"nan", false, 0}, Real{"0x10", false, 0}, Real{" 1", false, 0},
                   Real{"1.2.3", false, 0}, Real{"", false, 0}}) {
        double d = -7;
        EXPECT_EQ(apps::parseDecimal(c.text, d), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(d, c.value) << c.text;
        }
    }
}

TEST(RunOptions, TimeWindowParsing)
{
    struct Case {
        const char *text;
        bool ok;
        double start, end;
    };
    // An empty start means 0 and an empty end means INFINITY. The end must come after the start,
    // so 1:1 is refused. 9.3e9 s is 9.3e18 ns, above the signed 64-bit limit of about 9.22e18, and
    // 9.3e12ms is the same time; 9e9 s still fits.
    for (Case c : {Case{"1.5:2", true, 1.5, 2}, Case{"150ms:400ms", true, 0.15, 0.4}, Case{":20us", true, 0, 20e-6},
                   Case{"3s:", true, 3, INFINITY}, Case{"100ns:1us", true, 100e-9, 1e-6}, Case{"2:1", false, 0, 0},
                   Case{"1", false, 0, 0}, Case{"a:b", false, 0, 0}, Case{"-1:2", false, 0, 0},
                   Case{"1:2:3", false, 0, 0}, Case{"1:1", false, 0, 0}, Case{"1min:2", false, 0, 0},
                   // Past the trace's nanosecond clock: refused rather than wrapped.
                   Case{"9.3e9:", false, 0, 0}, Case{"1e20:", false, 0, 0}, Case{"9.3e12ms:", false, 0, 0},
                   Case{":9.3e9", false, 0, 0}, Case{"8e9:9e9", true, 8e9, 9e9}}) {
        trace::TimeWindow w;
        // A refusal is right only where ok is false, and continue keeps the unset window from
        // being compared. The message must quote the typed text.
        try {
            w = apps::parseTimeWindow(c.text);
        } catch (const apps::BadValue &e) {
            EXPECT_FALSE(c.ok) << c.text << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            continue;
        }
        EXPECT_TRUE(c.ok) << c.text;
        EXPECT_DOUBLE_EQ(w.start, c.start) << c.text;
        EXPECT_DOUBLE_EQ(w.end, c.end) << c.text;
    }
}

}  // namespace
