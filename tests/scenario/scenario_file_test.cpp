// The scenario file: what a good one gives the run, and a table of bad ones, each refused in one
// line that names the file, the line and the problem.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "protocol/timing.h"
#include "scenario/scenario.h"

namespace {

using scenario::Expectation;

// The file name is fixed because the tests rely on it: error messages start with 's.yaml: ', and a
// scenario without a name is called 's' after it. `folder` is where a relative scene path starts
// from.
scenario::Scenario parse(const std::string &text, const std::string &folder = ".")
{
    return scenario::parseScenario(text, "s.yaml", folder);
}

TEST(ScenarioFile, GivesTheRunItsStimulusFaultsPowerAndExpectations)
{
    const scenario::Scenario s = parse(R"(
name: a walk with faults
duration: 150 ms
steps:
  - at: 0
    objects: [{distance: 2, width: 400, amplitude: 0.8}]
    mode: step
  - at: 5 s
    objects: [{distance: 1}, {distance: 3}]
faults: {seed: 18446744073709551615, miso-flip: 0.1, miso-drop: 0.2, mosi-flip: 0.3}
power:
  - glitch: 2 s
  - unplug: 3 s
    plug: 4500ms
  - unplug: 9 s
expect:
  - name: first
    line: 2
    shows: 1.19981
  - name: span
    lines: [10 ms, 0.1]
    distance: 1.2
    within: 2 %
  - {name: text, never: "\x00\r\n"}
  - {name: dead, finding: period-off, fires: no}
  - {name: pace, period: nominal, within: 1 ms}
  - {name: bytes, byte-interval: 41.667 ms, within: 0.5 %}
  - {name: wire, check: [frames, answers], holds: false}
  - {name: all, check: all}
  - {name: none, check: all, holds: no}
)");
    EXPECT_EQ(s.name, "a walk with faults");
    // The unit is converted on reading: 150 ms becomes 0.15 s. A bare number is taken as seconds,
    // as in the span [10 ms, 0.1], which has to lie within this duration.
    EXPECT_DOUBLE_EQ(s.durationSeconds, 0.15);

    // Steps are the scene file's rows: held or linear, objects by their place, a missing one absent.
    ASSERT_EQ(s.scene.rowCount(), 2u);
    // The mode belongs to the step that starts the interval, so `step` on the first row holds its
    // objects until the row at 5 s.
    EXPECT_TRUE(s.scene.row(0).step);
    // The first step names one object and the second names two, yet both rows have two places. The
    // place left over in the first row is empty and keeps object 2 apart from object 1.
    ASSERT_EQ(s.scene.row(0).objects.size(), 2u);
    EXPECT_FALSE(s.scene.row(0).objects[1].has_value());
    EXPECT_DOUBLE_EQ(s.scene.row(0).objects[0]->widthMicroseconds, 400);
    EXPECT_DOUBLE_EQ(s.scene.row(1).objects[1]->amplitude, 0.5);  // the default of a --distance object
    // At 4 s only the first object is there, and it is still at 2 m. Moving linearly towards the 1
    // m of the next row it would be at 2 - 4/5 = 1.2 m, so this tells the held mode from the
    // linear one.
    EXPECT_EQ(s.scene.at(4).size(), 1u);
    EXPECT_DOUBLE_EQ(s.scene.at(4).front().distanceMetres, 2);

    // The largest 64-bit value, 2^64 - 1. A double cannot hold it exactly, so a seed read by way
    // of a floating-point number would not come back the same.
    EXPECT_EQ(s.faults.seed, UINT64_MAX);
    EXPECT_DOUBLE_EQ(s.faults.misoDrop, 0.2);
    // A glitch is a reset at one moment, while an unplug is a span of absence; the three power
    // events therefore end up as one reset and two spans.
    EXPECT_EQ(s.faults.chipResets, std::vector<double>{2});
    ASSERT_EQ(s.faults.chipAbsent.size(), 2u);
    // The plug time closes the span. It is written as 4500ms, without a space before the unit, and
    // must still be read as 4.5 s.
    EXPECT_DOUBLE_EQ(s.faults.chipAbsent[0].on, 4.5);
    EXPECT_TRUE(std::isinf(s.faults.chipAbsent[1].on));  // unplugged for good

    // The count is asserted first because the checks below reach the entries by their place in the
    // file, from 0 for 'first' to 8 for 'none'.
    ASSERT_EQ(s.expectations.size(), 9u);
    const Expectation &first = s.expectations[0];
    EXPECT_EQ(first.kind, Expectation::Kind::line);
    EXPECT_EQ(first.lineNumber, 2u);
    EXPECT_TRUE(first.byText);
    EXPECT_EQ(first.text, "1.19981");  // a plain scalar keeps its digits as written
    // Counted from 1 and including the empty first line of the raw string, this is the line where
    // the entry itself starts and not the line of the `expect` key.
    EXPECT_EQ(first.fileLine, 17u);
    EXPECT_TRUE(s.expectations[1].tolerance.relative);
    // A percentage is kept as a relative tolerance and turned into metres only for a given value:
    // 2 % around 1.2 m is 0.024 m.
    EXPECT_DOUBLE_EQ(s.expectations[1].tolerance.around(1.2), 0.024);
    // The length is given because the text begins with a zero byte; built from the literal alone,
    // the expected string would end before its first character. The escapes in the YAML are
    // resolved by the parser, since the raw string leaves them as written.
    EXPECT_EQ(s.expectations[2].text, std::string("\0\r\n", 3));
    EXPECT_FALSE(s.expectations[3].fires);
    // Zero can stand for nominal without being mistaken for a period, because a written period of
    // 0 s is refused.
    EXPECT_EQ(s.expectations[4].seconds, 0);  // nominal: the protocol's
    // A tolerance with a time unit is an absolute amount in seconds, so 1 ms is kept as 0.001 and
    // does not depend on the period.
    EXPECT_DOUBLE_EQ(s.expectations[4].tolerance.amount, 1e-3);
    EXPECT_EQ(s.expectations[6].checks, (std::vector<std::string>{"frames", "answers"}));
    EXPECT_FALSE(s.expectations[6].holds);
    // An empty list stands for all checks. It cannot be confused with a list written empty, which
    // is refused as asking for nothing.
    EXPECT_TRUE(s.expectations[7].checks.empty());
    EXPECT_TRUE(s.expectations[7].holds);
    // `holds` is independent of the list: with all checks it means that the trace as a whole is
    // expected not to hold. The entry above writes the same value as `false`, and both spellings
    // are accepted.
    EXPECT_FALSE(s.expectations[8].holds);
    // The `check` expectations are judged on a trace, so a scenario that has one must ask for the
    // recording. The plain scenario of the next test, which has none, must not.
    EXPECT_TRUE(s.needsTrace());
}

TEST(ScenarioFile, TheDefaultsAreTheCommandLinesAndASceneFileIsReadBesideIt)
{
    // The smallest scenario that is accepted: a duration and one expectation. Everything checked
    // on it below is a default.
    const scenario::Scenario plain = parse("duration: 1\nexpect: [{name: a, appears: x}]\n");
    EXPECT_EQ(plain.name, "s");  // the file's stem
    // With neither objects nor a scene given there is still a target, a single object at 1.2 m.
    ASSERT_EQ(plain.scene.at(0).size(), 1u);
    EXPECT_DOUBLE_EQ(plain.scene.at(0).front().distanceMetres, 1.2);
    EXPECT_FALSE(plain.faults.any());
    EXPECT_FALSE(plain.needsTrace());
    // The diagnosis measures the pace against the protocol's period and calls a jump a spike from
    // a threshold of 1 m, unless the file sets its own values.
    EXPECT_DOUBLE_EQ(plain.diagnosis.periodSeconds, protocol::kPassSeconds);
    EXPECT_DOUBLE_EQ(plain.diagnosis.spikeMetres, 1.0);

    // Nominal timing without a tolerance takes the protocol's, the one ranvale_check holds.
    const scenario::Scenario lenient = parse("duration: 1\nexpect:\n  - {name: a, period: nominal}\n"
                                             "  - {name: b, byte-interval: nominal}\n");
    // The entries give no `within`, which is accepted only beside `nominal`; a period of the
    // file's own is refused without a tolerance.
    for (const Expectation &e : lenient.expectations) {
        EXPECT_TRUE(e.tolerance.relative) << e.name;
        EXPECT_DOUBLE_EQ(e.tolerance.amount, protocol::kTimingTolerance) << e.name;
    }

    // The diagnosis's settings, and the board's register findings as findings to expect.
    const scenario::Scenario own = parse("duration: 1\ndiagnosis: {period: 1.9 s, spike: 0.25 m}\nexpect:\n"
                                         "  - {name: a, finding: unkeyed-write}\n"
                                         "  - {name: b, finding: configured-while-enabled, fires: no}\n");
    EXPECT_DOUBLE_EQ(own.diagnosis.periodSeconds, 1.9);
    EXPECT_DOUBLE_EQ(own.diagnosis.spikeMetres, 0.25);
    ASSERT_EQ(own.expectations.size(), 2u);
    // Register rules share the `finding` key with the findings from the output. The flag marks
    // which sort an entry is, and `rule` is checked only where the flag is set.
    EXPECT_TRUE(own.expectations[0].registerFinding);
    EXPECT_EQ(own.expectations[0].rule, simboard::RegisterRule::unkeyedWrite);
    // Naming a rule is what counts, not which way the expectation goes: this entry says `fires:
    // no` and the rule is still expected. A rule that no entry mentions is not.
    EXPECT_TRUE(own.expects(simboard::RegisterRule::configuredWhileEnabled));
    EXPECT_FALSE(own.expects(simboard::RegisterRule::unpoweredAccess));
    const scenario::Scenario off = parse("duration: 1\ndiagnosis: {period: off, spike: off}\nexpect: [{name: a, appears: x}]\n");
    // Both settings use 0 for `off`, which is why 0 means something different here than the
    // nominal period it stands for in an expectation.
    EXPECT_EQ(off.diagnosis.periodSeconds, 0);
    EXPECT_EQ(off.diagnosis.spikeMetres, 0);

    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "scenario_scene";
    // Creating a folder that is already there is no error, so the test can be run again in the
    // same temporary directory.
    std::filesystem::create_directories(dir);
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // on disk before the scenario that names it is parsed.
    std::ofstream(dir / "two.csv") << "time_s,distance_m\n0,2.5\n";
    EXPECT_DOUBLE_EQ(parse("duration: 1\nscene: two.csv\nexpect: [{name: a, appears: x}]\n", dir.string())
                         .scene.at(0)
                         .front()
                         .distanceMetres,
                     2.5);
    // From a folder beside the scenes, as the shipped ones are; the file named as it was read.
    std::filesystem::create_directories(dir / "scenarios");
    // The path climbs out of the scenario's folder with '..', which is allowed because it is still
    // relative to it. The folder made above has to exist for the path to lead anywhere.
    const scenario::Scenario beside =
        parse("duration: 1\nscene: ../two.csv\nexpect: [{name: a, appears: x}]\n", (dir / "scenarios").string());
    EXPECT_DOUBLE_EQ(beside.scene.at(0).front().distanceMetres, 2.5);
    // The path keeps its '..' and is not shortened, so it shows the folder and the scene's name
    // just as they were joined.
    EXPECT_EQ(beside.sceneFile, (dir / "scenarios" / "../two.csv").string());
    // One document, its start and end marked.
    EXPECT_NO_THROW(parse("---\nduration: 1\nexpect: [{name: a, appears: x}]\n...\n"));
}

TEST(ScenarioFile, EveryShippedScenarioReads)
{
    // Counts the files read, because a folder without any would pass the loop without a single
    // check.
    size_t read = 0;
    for (const auto &entry : std::filesystem::directory_iterator(RANVALE_SCENARIOS_DIR)) {
        // Only the top level of the folder is looked at, and files of another type, such as
        // scenes, are passed over.
        if (entry.path().extension() != ".yaml") continue;
        EXPECT_NO_THROW(scenario::readScenarioFile(entry.path().string())) << entry.path();
        ++read;
    }
    // A lower bound and not an exact number, so that adding a scenario needs no change here while
    // an emptied or wrong folder is noticed.
    EXPECT_GE(read, 5u);
}

TEST(ScenarioFile, ABadOneIsRefusedNamingTheFileTheLineAndTheProblem)
{
    const std::string ok = "expect: [{name: a, appears: x}]\n";
    std::string wideName;  // 600 characters of two bytes each: the limit counts bytes, and says so
    // The result is 1200 bytes, over the limit of 1024, although its 600 characters would be under
    // it.
    for (int i = 0; i < 600; ++i) wideName += "\xc3\xa9";
    // `text` is a string and not a pointer because a row may hold a zero byte, and some rows are
    // put together from parts.
    struct Bad {
        const char *why;
        std::string text;
        const char *says;  // after "s.yaml: "
    };
    const Bad table[] = {
        {"empty", "", "line 1: empty"},
        {"not YAML", "duration: [1\n", "line 2: not YAML: end of sequence flow not found"},
        {"not a map", "- 1\n", "line 1: scenario: a map of keys is expected here"},
        {"no duration", ok, "line 1: give the run's duration"},
        {"unknown key", "duration: 1\nduratoin: 2\n" + ok, "line 2: scenario: unknown key 'duratoin'"},
        {"a key twice", "duration: 1\nduration: 2\n" + ok, "line 2: scenario: 'duration' twice"},
        {"zero duration", "duration: 0\n" + ok, "line 1: duration: must be longer than 0 s"},
        {"too long", "duration: 86401 s\n" + ok, "line 1: duration: '86401 s' is not a time from 0 to 86400 s"},
        {"hex time", "duration: 0x10\n" + ok, "line 1: duration: '0x10' is not a time"},
        {"unit unknown", "duration: 2 min\n" + ok, "line 1: duration: '2 min' is not a time"},
        {"two stimuli", "duration: 1\nobjects: [{distance: 1}]\nscene: x.csv\n" + ok,
         "line 1: scenario: give objects or scene, not both"},
        {"no distance", "duration: 1\nobjects: [{width: 3}]\n" + ok, "line 2: objects: object 1: give its distance"},
        {"amplitude", "duration: 1\nobjects: [{distance: 1, amplitude: 1.5}]\n" + ok,
         "line 2: objects: object 1: amplitude: '1.5' is not a number from 0 to 1"},
        {"inf distance", "duration: 1\nobjects: [{distance: .inf}]\n" + ok,
         "line 2: objects: object 1: distance: '.inf' is not a number"},
        {"steps out of order", "duration: 9\nsteps:\n  - at: 2\n  - at: 1\n" + ok,
         "line 4: steps: step 2: its time does not come after the step before it"},
        {"bad mode", "duration: 9\nsteps: [{at: 0, mode: jump}]\n" + ok,
         "line 2: steps: step 1: mode 'jump' is not linear or step"},
        {"scene file missing", "duration: 1\nscene: nowhere.csv\n" + ok, "line 2: scene: cannot read './nowhere.csv'"},
        {"scene by an absolute path", "duration: 1\nscene: /etc/hostname\n" + ok,
         "line 2: scene: '/etc/hostname' is not relative to the scenario's folder"},
        {"two documents", "duration: 1\n" + ok + "---\nduration: 2\n" + ok, "line 3: a second YAML document"},
        {"an empty second document", "duration: 1\n" + ok + "--- # nothing\n", "line 3: a second YAML document"},
        // Asked for all its documents, the YAML library never returned on this one.
        {"a lone comma at the top", "duration: 1\n" + ok + ",\n", "line 3: not YAML"},
        {"a lone comma first", ",\nduration: 1\n" + ok, "line 1: not YAML"},
        {"probability", "duration: 1\nfaults: {mosi-flip: 2}\n" + ok,
         "line 2: faults: mosi-flip: '2' is not a number from 0 to 1"},
        {"seed", "duration: 1\nfaults: {seed: -1}\n" + ok, "line 2: faults: seed: '-1' is not a seed"},
        {"plug before unplug", "duration: 1\npower: [{unplug: 5, plug: 4}]\n" + ok,
         "line 2: power: event 1: plug must come after unplug"},
        {"glitch with plug", "duration: 1\npower: [{glitch: 5, plug: 6}]\n" + ok,
         "line 2: power: event 1: plug belongs to an unplug"},
        {"faults without a chip", "duration: 1\nchip: absent-low\nfaults: {mosi-flip: 0.1}\n" + ok,
         "line 3: there is no chip to fault with chip: absent-low"},
        {"chip", "duration: 1\nchip: gone\n" + ok, "line 2: chip: 'gone' is not ok, absent-high or absent-low"},
        {"no expectations", "duration: 1\n", "line 1: give the expectations"},
        {"empty expectations", "duration: 1\nexpect: []\n", "line 2: expect: give at least one expectation"},
        {"unnamed", "duration: 1\nexpect: [{line: 1, shows: x}]\n", "line 2: expect: entry 1: give it a name"},
        {"name taken", "duration: 1\nexpect:\n  - {name: a, appears: x}\n  - {name: a, never: y}\n",
         "line 4: expect 'a': the name is taken"},
        {"no kind", "duration: 1\nexpect: [{name: a}]\n", "line 2: expect 'a': give one of line, lines"},
        {"two kinds", "duration: 1\nexpect: [{name: a, appears: x, never: y}]\n",
         "line 2: expect 'a': give appears or never, not both"},
        {"qualifier of another kind", "duration: 1\nexpect: [{name: a, appears: x, fires: no}]\n",
         "line 2: expect 'a': fires does not go with appears"},
        {"line zero", "duration: 1\nexpect: [{name: a, line: 0, shows: x}]\n",
         "line 2: expect 'a': line: '0' is not a number from 1 to 1000000000"},
        {"half a line", "duration: 1\nexpect: [{name: a, line: 1.5, shows: x}]\n",
         "line 2: expect 'a': line: a line number is whole"},
        {"shows and distance", "duration: 1\nexpect: [{name: a, line: 1, shows: x, distance: 1}]\n",
         "line 2: expect 'a': give shows or distance, not both"},
        {"an unknown key of a named one", "duration: 1\nexpect: [{name: a, appears: x, whithin: 1 %}]\n",
         "line 2: expect 'a': unknown key 'whithin'"},
        {"distance without tolerance", "duration: 1\nexpect: [{name: a, line: 1, distance: 1}]\n",
         "line 2: expect 'a': give its tolerance"},
        {"tolerance in seconds for metres", "duration: 1\nexpect: [{name: a, line: 1, distance: 1, within: 2 ms}]\n",
         "line 2: expect 'a': within: '2 ms' is not a tolerance (metres"},
        {"span backwards", "duration: 9\nexpect: [{name: a, lines: [5 s, 2 s], shows: x}]\n",
         "line 2: expect 'a': lines: the second time must come after the first"},
        {"span after the run", "duration: 9\nexpect: [{name: a, lines: [10 s, 12 s], shows: x}]\n",
         "line 2: expect 'a': lines: the span begins after the run's duration"},
        {"one time for a span", "duration: 9\nexpect: [{name: a, lines: [1 s], shows: x}]\n",
         "line 2: expect 'a': lines: give two times"},
        {"empty text", "duration: 1\nexpect: [{name: a, appears: ''}]\n", "line 2: expect 'a': a text of 1 to 1024 bytes"},
        {"a name of too many bytes", "duration: 1\nexpect: [{name: " + wideName + ", appears: x}]\n",
         "line 2: expect: entry 1: a name of 1 to 1024 bytes"},
        {"unknown finding", "duration: 1\nexpect: [{name: a, finding: no-chip}]\n",
         "line 2: expect 'a': finding 'no-chip' is not controller-in-high, controller-in-low, no-data, not-lines, "
         "period-off, spike, configured-while-enabled, read-only-write, unkeyed-write or unpowered-access"},
        {"fires maybe", "duration: 1\nexpect: [{name: a, finding: spike, fires: maybe}]\n",
         "line 2: expect 'a': fires: 'maybe' is not yes, no, true or false"},
        {"a period of its own without tolerance", "duration: 1\nexpect: [{name: a, period: 2 s}]\n",
         "line 2: expect 'a': give its tolerance"},
        {"span past the run", "duration: 9\nexpect: [{name: a, lines: [5 s, 12 s], shows: x}]\n",
         "line 2: expect 'a': lines: the span ends after the run's duration"},
        {"diagnosis key", "duration: 1\ndiagnosis: {spikes: 1 m}\n" + ok, "line 2: diagnosis: unknown key 'spikes'"},
        {"diagnosis period", "duration: 1\ndiagnosis: {period: soon}\n" + ok,
         "line 2: diagnosis: period: 'soon' is not a time"},
        {"diagnosis spike", "duration: 1\ndiagnosis: {spike: 2 s}\n" + ok,
         "line 2: diagnosis: spike: '2 s' is not a jump in metres (0.5 m) or off"},
        {"period of nothing", "duration: 1\nexpect: [{name: a, period: 0 s, within: 1 %}]\n",
         "line 2: expect 'a': period must be longer than 0 s"},
        {"percentage beyond 100", "duration: 1\nexpect: [{name: a, period: nominal, within: 101 %}]\n",
         "line 2: expect 'a': within: '101 %' is not a tolerance (a time or a percentage up to 100 %"},
        {"check of nothing", "duration: 1\nexpect: [{name: a, check: []}]\n",
         "line 2: expect 'a': check: give all, or at least one check"},
        {"check by a word", "duration: 1\nexpect: [{name: a, check: some}]\n",
         "line 2: expect 'a': check: give all, or a list"},
        {"check unknown", "duration: 1\nexpect:\n  - name: a\n    check: [frames, frame]\n",
         "line 4: expect 'a': check: 'frame' is not wiring, link.spi, link.uart, frames, order.startup, "
         "order.passes, timing.gaps, timing.wait, timing.period, answers or end-to-end"},
        {"a map where a value goes", "duration: {a: 1}\n" + ok, "line 1: duration: a single value is expected, not a map"},
        {"nested too deep", "duration: 1\nexpect: " + std::string(3000, '[') + "\n", "line 3: nested too deep"},
        {"the parser's own words quote a line break", std::string("duration: 1\0\n", 14) + ok,
         "line 2: not YAML: unknown escape character: \\x0A"},
    };
    for (const Bad &b : table) {
        // Each row is caught for itself and a failure only noted, so that one row which goes wrong
        // does not hide the rows after it. An exception of another type is not caught here and
        // ends the test.
        try {
            parse(b.text);
            // Reached only if parsing succeeds, which for these texts is the failure.
            ADD_FAILURE() << b.why << ": read without complaint";
        } catch (const scenario::ScenarioError &e) {
            const std::string said = e.what();
            // Searching backwards from position 0 can match only there, so this asks whether the
            // message starts with the expected words. A row may therefore leave out the end of a
            // long message, but the file name and the line number must be right.
            EXPECT_EQ(said.rfind(std::string("s.yaml: ") + b.says, 0), 0u) << b.why << ": " << said;
            // The prefix check says nothing about the rest of the message, so the rule of one line
            // is checked on the whole of it.
            EXPECT_EQ(said.find('\n'), std::string::npos) << b.why << ": one line: " << said;
        }
    }
}

TEST(ScenarioFile, AFileThatCannotBeReadIsSaidSo)
{
    const std::string missing = ::testing::TempDir() + "/no_such.yaml";
    // EXPECT_THROW sees only the type of the exception. The inner handler looks at the message and
    // then throws the same exception on, since the outer check would otherwise find that nothing
    // was thrown.
    EXPECT_THROW(
        {
            try {
                scenario::readScenarioFile(missing);
            } catch (const scenario::ScenarioError &e) {
                // The path is given whole, as the caller wrote it, followed by the system's
                // reason. No line number appears, since no line was read.
                EXPECT_EQ(std::string(e.what()), missing + ": cannot read it: No such file or directory");
                throw;
            }
        },
        scenario::ScenarioError);
    const std::string big = ::testing::TempDir() + "/big.yaml";
    // The file is one long YAML comment of `kMaxFileBytes` + 3 bytes: two characters before the
    // filler and the line break after it. The temporary stream closes here, so the full size is on
    // disk when it is read.
    std::ofstream(big) << "# " << std::string(scenario::kMaxFileBytes, 'x') << "\n";
    EXPECT_THROW(scenario::readScenarioFile(big), scenario::ScenarioError);
}

}  // namespace
