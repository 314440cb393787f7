// The judge on UART streams made to show each kind of expectation met and failed, decided at the
// virtual time its evidence was complete.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/line.h"
#include "protocol/timing.h"
#include "scenario/judge.h"

namespace {

using Outcome = scenario::Result::Outcome;

// The gap comes from the protocol's cycle count, and the messages below print it as 41.667 ms. One
// percent of it is about 0.417 ms, so the late bytes of 0.4 ms and 0.5 ms further down fall on
// either side of that tolerance.
const double kGap = protocol::secondsOf(protocol::kCharGapCycles);

// Lines showing `numbers`, the first ending at 1.853 s, each `period` after the one before, their
// characters `gap` apart; a line's `slowByte` (0: none) comes `late` after its time.
std::vector<sim::TimedByte> stream(const std::vector<std::string> &numbers, double period = protocol::kPassSeconds,
                                   double gap = kGap, size_t slowLine = 0, double late = 0)
{
    // The bytes are in time order as long as a line's characters span less than `period`. The 216
    // intervals counted over six lines below mean 36 gaps in a line of 37 characters, so a line
    // lasts 1.5 s and the next one starts before 1.742 s have passed since its beginning.
    std::vector<sim::TimedByte> bytes;
    double end = 1.853;
    // `end` is the time of a line's last character and moves by one period for each line: 1.853 s,
    // 3.595 s, 5.337 s, 7.079 s, 8.821 s and 10.563 s at the nominal pace.
    for (size_t n = 0; n < numbers.size(); ++n, end += period) {
        const std::string line = protocol::lineShowing(numbers[n]);
        for (size_t i = 0; i < line.size(); ++i) {
            double t = end - double(line.size() - 1 - i) * gap;
            // `slowLine` counts from 1, so its default of 0 matches no line. Only the last
            // character is delayed: the line's end moves with it, while the lines after it keep
            // their times because `end` itself is not changed.
            if (n + 1 == slowLine && i + 1 == line.size()) t += late;
            bytes.push_back({t, static_cast<uint8_t>(line[i])});
        }
    }
    return bytes;
}

// The results have a fixed order that the tests index by: `results[0]` is the verdict on the run
// itself, and the expectations follow from `results[1]` in the order of the scenario text.
struct Judged {
    scenario::Scenario s;
    std::vector<scenario::Result> results;
};

// Takes a scenario through the judge in the order of a run: the bytes, the ending, then the
// checker's report if there is one, and last the results. `expect` holds YAML list entries
// indented by two spaces, and `head` holds whole top-level lines, each with its line break, placed
// before the `expect` key.
Judged judge(const std::string &expect, const std::vector<sim::TimedByte> &bytes, scenario::RunEnding ending = {},
             const scenario::CheckerReport *checked = nullptr, const std::string &head = "")
{
    // The scenario is put into `j` before the judge is built from it, so it outlives the judge.
    // The duration is always 12 s, which is what the times and messages in the tests rest on.
    Judged j{scenario::parseScenario("duration: 12 s\n" + head + "expect:\n" + expect, "t.yaml", "."), {}};
    scenario::Judge judge(j.s);
    for (const sim::TimedByte &b : bytes) judge.byte(b);
    // An ending left at 0 s stands for a run that reached its end, slightly past the 12 s
    // duration. `ending` is a copy, so a caller can pass the same one again with its zero intact;
    // a run that really stopped at 0 s cannot be expressed here.
    if (ending.seconds == 0) ending.seconds = 12.02;
    judge.finish(ending);
    // Without a report the judge hears nothing of the checker, which is the situation a `check`
    // expectation meets after an output has failed.
    if (checked) judge.checked(*checked);
    j.results = judge.results();
    return j;
}

// Six equal readings, the last ending at 10.563 s, so that all of them lie within the 12 s. The
// parentheses matter: they ask for six copies of one string.
const std::vector<std::string> kSteady(6, "1.19981");

// Each row gives one expectation, a stream, and the verdict with its time and part of its message.
// A verdict falls as soon as the bytes settle it, or else at the end of the span or of the run: a
// wrong reading in a span fails at that line, while a span that holds is only met when it closes.
TEST(ScenarioJudge, EachKindIsMetAndFailedAtTheTimeOfItsEvidence)
{
    const std::vector<std::string> deadChip = {"1.19981", "1.19981", "11.2390", "11.2390", "11.2390", "1.19981"};
    const std::vector<std::string> jump = {"1.19981", "1.19981", "3.50000", "3.50000", "3.50000", "3.50000"};
    struct Case {
        const char *expect;
        std::vector<sim::TimedByte> bytes;
        Outcome outcome;
        double seconds;  // of the verdict
        const char *says;
    };
    const double line3 = 1.853 + 2 * protocol::kPassSeconds;
    const Case table[] = {
        {"{name: x, line: 3, shows: '1.19981'}", stream(kSteady), Outcome::met, line3,
         "line 3 at 5.337 s shows 1.19981"},
        {"{name: x, line: 3, shows: '1.19980'}", stream(kSteady), Outcome::failed, line3, "shows 1.19981, not 1.19980"},
        {"{name: x, line: 3, distance: 1.2, within: 0.001}", stream(kSteady), Outcome::met, line3, "shows 1.19981"},
        {"{name: x, line: 3, distance: 1.2, within: 1e-5 m}", stream(kSteady), Outcome::failed, line3,
         "0.00019 m from 1.2 m, beyond ± 1e-05 m"},
        {"{name: x, line: 7, shows: '1.19981'}", stream(kSteady), Outcome::failed, 12,
         "the run sent 6 lines in 12.000 s"},
        {"{name: x, lines: [5 s, 9 s], shows: '3.50000'}", stream(jump), Outcome::met, 9,
         "3 lines between 5.000 s and 9.000 s, each showing 3.50000"},
        {"{name: x, lines: [3 s, 9 s], shows: '3.50000'}", stream(jump), Outcome::failed,
         1.853 + protocol::kPassSeconds, "line 2 at 3.595 s shows 1.19981, not 3.50000"},
        {"{name: x, lines: [11 s, 12 s], shows: '1.19981'}", stream(kSteady), Outcome::failed, 12, "no line between"},
        {"{name: x, lines: [2 s, 3 s], shows: '1.19981'}", stream(kSteady), Outcome::failed, 3, "no line between"},
        {"{name: x, appears: '11.2390'}", stream(deadChip), Outcome::met, line3, "'11.2390' appeared at 5.337 s"},
        {"{name: x, appears: '11.2390'}", stream(kSteady), Outcome::failed, 12, "did not appear in 12.000 s"},
        {"{name: x, never: \"\\0\\0\\0\\0\\0\"}", stream(kSteady), Outcome::failed, 1.853 - 7 * kGap,
         "'\\x00\\x00\\x00\\x00\\x00' appeared at"},
        {"{name: x, never: '11.2390'}", stream(kSteady), Outcome::met, 12, "did not appear"},
        {"{name: x, finding: controller-in-high}", stream(deadChip), Outcome::met, 1.853 + 4 * protocol::kPassSeconds,
         "fired at 8.821 s: no answer from the chip"},
        {"{name: x, finding: controller-in-high, fires: no}", stream(deadChip), Outcome::failed,
         1.853 + 4 * protocol::kPassSeconds, "3 readings in a row of 11.2390"},
        {"{name: x, finding: spike}", stream(jump), Outcome::met, line3, "a jump of 2.30019 m"},
        {"{name: x, finding: spike, fires: no}", stream(kSteady), Outcome::met, 12, "spike did not fire in 12.000 s"},
        {"{name: x, finding: period-off}", stream(kSteady, 1.9), Outcome::met, 1.853 + 3 * 1.9,
         "median interval 1.900 s"},
        {"{name: x, period: nominal, within: 0.01 %}", stream(kSteady), Outcome::met, 12,
         "by 12.000 s, 5 intervals from 1.741917 s to 1.741917 s"},
        {"{name: x, period: 1.8 s, within: 10 ms}", stream(kSteady), Outcome::failed, 1.853 + protocol::kPassSeconds,
         "the interval to line 2 (at 3.595 s) is 1.741917 s, not 1.800000 s ± 0.010000 s"},
        {"{name: x, period: nominal, within: 1 %}", stream({"1.19981"}), Outcome::failed, 12, "fewer than two lines"},
        // A count of one is singular.
        {"{name: x, line: 2, shows: '1.19981'}", stream({"1.19981"}), Outcome::failed, 12,
         "the run sent 1 line in 12.000 s"},
        {"{name: x, lines: [3 s, 4 s], shows: '1.19981'}", stream(kSteady), Outcome::met, 4,
         "1 line between 3.000 s and 4.000 s, each showing 1.19981"},
        {"{name: x, period: nominal, within: 0.01 %}", stream({"1.19981", "1.19981"}), Outcome::met, 12,
         "by 12.000 s, 1 interval from 1.741917 s to 1.741917 s"},
        // Without a tolerance nominal is the protocol's: 1 %, whatever this image's own pace.
        {"{name: x, period: nominal}", stream(kSteady, protocol::kPassSeconds * 1.009), Outcome::met, 12,
         "within 1.741917 s ± 1 %"},
        {"{name: x, period: nominal}", stream(kSteady, protocol::kPassSeconds * 1.011), Outcome::failed,
         1.853 + protocol::kPassSeconds * 1.011, "not 1.741917 s ± 1 %"},
        {"{name: x, byte-interval: nominal}", stream(kSteady, protocol::kPassSeconds, kGap, 2, 0.0004), Outcome::met, 12,
         "within 41.667 ms ± 1 %"},
        {"{name: x, byte-interval: nominal}", stream(kSteady, protocol::kPassSeconds, kGap, 2, 0.0005), Outcome::failed,
         1.853 + protocol::kPassSeconds + 0.0005, "is 42.167 ms, not 41.667 ms ± 1 %"},
        {"{name: x, byte-interval: nominal, within: 0.1 %}", stream(kSteady), Outcome::met, 12,
         "by 12.000 s, 216 intervals from 41.667 ms to 41.667 ms"},
        {"{name: x, byte-interval: nominal, within: 0.1 %}", stream(kSteady, protocol::kPassSeconds, kGap, 2, 0.001),
         Outcome::failed, 1.853 + protocol::kPassSeconds + 0.001,
         "the interval between characters 36 and 37 of line 2 (at 3.596 s) is 42.667 ms"},
    };
    for (const Case &c : table) {
        const Judged j = judge(std::string("  - ") + c.expect + "\n", c.bytes);
        // One result for the run and one for the expectation. This has to stop the test when it
        // fails, since the lines below index both.
        ASSERT_EQ(j.results.size(), 2u);
        // The run must come out as met even where the expectation fails: a wrong reading counts
        // against its own case and not against the run's.
        EXPECT_EQ(j.results[0].outcome, Outcome::met) << j.results[0].message;
        const scenario::Result &r = j.results[1];
        EXPECT_EQ(r.outcome, c.outcome) << c.expect << ": " << r.message;
        // The expected times are sums of the stream's own figures, so the comparison can be far
        // finer than the three decimals the messages print.
        EXPECT_NEAR(r.seconds, c.seconds, 1e-6) << c.expect << ": " << r.message;
        // Only a part of the message is looked for, which lets a row name the words that matter to
        // it and leave the rest open.
        EXPECT_NE(r.message.find(c.says), std::string::npos) << c.expect << ": " << r.message;
        EXPECT_GE(r.hostSeconds, 0);
    }
}

TEST(ScenarioJudge, BytesAfterTheDurationAreNotLookedAt)
{
    std::vector<std::string> long_(8, "1.19981");
    long_.back() = "9.99999";  // its line ends at 14.046 s, past the run's 12 s
    const Judged j = judge("  - {name: x, never: '9.99999'}\n  - {name: y, line: 7, shows: '1.19981'}\n", stream(long_));
    EXPECT_EQ(j.results[1].outcome, Outcome::met) << j.results[1].message;
    EXPECT_EQ(j.results[2].outcome, Outcome::failed) << "line 7 ends at 12.304 s";
}

TEST(ScenarioJudge, TheRunItselfIsACase)
{
    // A fault found by the run's watching stops it early, yet what was seen until then still
    // counts. The run's case fails with the fault's own text, and the other expectation is judged
    // over the 4 s there were instead of being left undecided.
    scenario::RunEnding fault;
    fault.seconds = 4;
    fault.faults = {"at 4.000 s: watchdog at cycle 96,000,000: no distance line for 48,000,000 cycles"};
    Judged j = judge("  - {name: x, never: 'q'}\n", stream({"1.19981"}), fault);
    EXPECT_EQ(j.results[0].name, scenario::kRunCase);
    EXPECT_EQ(j.results[0].outcome, Outcome::failed);
    EXPECT_EQ(j.results[0].message, fault.faults[0]);
    EXPECT_EQ(j.results[1].message, "'q' did not appear in 4.000 s");  // judged on what the run gave

    // An interruption says nothing about the firmware, so it gives an error where a fault gives a
    // failure. The text 'q' had not appeared by 3 s, but it might have later, and so that case is
    // an error too.
    scenario::RunEnding signal;
    signal.seconds = 3;
    signal.interruptedBy = "SIGTERM";
    j = judge("  - {name: x, never: 'q'}\n", stream({"1.19981"}), signal);
    EXPECT_EQ(j.results[0].outcome, Outcome::error);
    EXPECT_EQ(j.results[0].message, "interrupted by SIGTERM at 3.000 s");
    EXPECT_EQ(j.results[1].outcome, Outcome::error) << "an interrupted run decides nothing still open";

    // An output that failed: before the duration it cut the run, so nothing open is decided; at
    // its end the evidence is whole and only the checker, which is not run then, stays undecided.
    scenario::RunEnding cutShort;
    // At 5 s the run is well short of its 12 s, so this ending leaves `never` undecided, as the
    // interruption does.
    cutShort.seconds = 5;
    cutShort.outputFault = "--vcd: writing 'full.vcd' failed: No space left on device";
    j = judge("  - {name: x, never: 'q'}\n", stream({"1.19981"}), cutShort);
    EXPECT_EQ(j.results[0].outcome, Outcome::error);
    EXPECT_EQ(j.results[0].message, "stopped at 5.000 s: --vcd: writing 'full.vcd' failed: No space left on device");
    EXPECT_EQ(j.results[1].outcome, Outcome::error) << j.results[1].message;
    // The same output fault, now with the time past the duration. Only the time differs from the
    // case before, and it alone turns the message from 'stopped at' to 'ran to' and the `never`
    // expectation from an error to met.
    scenario::RunEnding atTheEnd = cutShort;
    atTheEnd.seconds = 12.02;
    j = judge("  - {name: x, never: 'q'}\n  - {name: y, check: all}\n", stream({"1.19981"}), atTheEnd);
    EXPECT_EQ(j.results[0].outcome, Outcome::error);
    EXPECT_EQ(j.results[0].message, "ran to 12.020 s, then --vcd: writing 'full.vcd' failed: No space left on device");
    EXPECT_EQ(j.results[1].outcome, Outcome::met) << j.results[1].message;
    EXPECT_EQ(j.results[2].outcome, Outcome::error);
    EXPECT_EQ(j.results[2].message, "not decided: ranvale_check is not run after an output failed");

    // Nothing explains this ending: no fault, no interruption, no failed output. Stopping at 5 s
    // of 12 s is then itself a failure of the run.
    scenario::RunEnding early;
    early.seconds = 5;
    j = judge("  - {name: x, never: 'q'}\n", stream({"1.19981"}), early);
    EXPECT_EQ(j.results[0].outcome, Outcome::failed);
    EXPECT_EQ(j.results[0].message, "the run stopped at 5.000 s, before its 12.000 s");
}

TEST(ScenarioJudge, TheCheckersVerdictsByNameOrAll)
{
    // One check of each status: a pass, a failure and one that the trace does not hold. The
    // failing one carries a time and a text, which the message appends after its '6 replies'.
    scenario::CheckerReport report;
    report.ran = true;
    report.checks = {{"frames", "pass", "9 frames", false, 0, ""},
                     {"answers", "fail", "6 replies", true, 0.352, "no chip answering this request"},
                     {"order.startup", "absent", "", false, 0, ""}};
    struct Case {
        const char *expect;
        Outcome outcome;
        const char *says;
    };
    // `holds: no` turns a pass into a failure and a failure into a pass. An absent check fails
    // when it is asked for by name, and a check the report does not list gives an error, since
    // there is no verdict to turn either way.
    const Case table[] = {
        {"{name: x, check: [frames]}", Outcome::met, "ranvale_check: frames passes in 12.000 s"},
        {"{name: x, check: [frames, answers]}", Outcome::failed,
         "ranvale_check: answers FAIL: 6 replies; first at 0.352 s of the trace: no chip answering"},
        {"{name: x, check: [answers], holds: no}", Outcome::met, "answers FAIL"},
        {"{name: x, check: [frames], holds: no}", Outcome::failed, "frames passes"},
        {"{name: x, check: [order.startup]}", Outcome::failed, "order.startup not in the trace"},
        {"{name: x, check: all}", Outcome::failed, "answers FAIL"},
        {"{name: x, check: all, holds: no}", Outcome::met, "answers FAIL"},
        {"{name: x, check: [timing.gaps]}", Outcome::error,
         "ranvale_check has no check timing.gaps (its checks: frames, answers"},
    };
    for (const Case &c : table) {
        const Judged j = judge(std::string("  - ") + c.expect + "\n", stream(kSteady), {}, &report);
        EXPECT_EQ(j.results[1].outcome, c.outcome) << c.expect << ": " << j.results[1].message;
        EXPECT_NE(j.results[1].message.find(c.says), std::string::npos) << c.expect << ": " << j.results[1].message;
    }
    // Takes out 'answers', the only failure, leaving a pass and an absent check. `all` is then
    // met, because it asks that no check fails and not that every check was in the trace.
    report.checks.erase(report.checks.begin() + 1);
    Judged j = judge("  - {name: x, check: all}\n", stream(kSteady), {}, &report);
    EXPECT_EQ(j.results[1].outcome, Outcome::met) << "absent is no failure of all: " << j.results[1].message;
    j = judge("  - {name: x, check: all, holds: no}\n", stream(kSteady), {}, &report);
    EXPECT_EQ(j.results[1].outcome, Outcome::failed) << "a trace that holds fails holds: no: " << j.results[1].message;

    // `ran` keeps its default and only the error text is set. The expectation becomes an error and
    // not a failure, since the trace was never judged.
    scenario::CheckerReport broken;
    broken.error = "ranvale_check ended with status 2: trace.vcd: cut short";
    j = judge("  - {name: x, check: all}\n", stream(kSteady), {}, &broken);
    EXPECT_EQ(j.results[1].outcome, Outcome::error);
    EXPECT_EQ(j.results[1].message, "ranvale_check could not judge the trace: " + broken.error);
}

TEST(ScenarioJudge, RegisterUseThePartForbidsFailsTheRunUnlessAnExpectationNamesIt)
{
    // Counts and texts are arrays indexed by the rule's enum value, so both entries have to be set
    // under the same index. The time stays 0 and the helper makes a full run of it, which leaves
    // the run's verdict to the register use alone.
    scenario::RunEnding misuse;
    const size_t configured = static_cast<size_t>(simboard::RegisterRule::configuredWhileEnabled);
    misuse.registerUses[configured] = 2;
    misuse.registerText[configured] = "2 configuration writes while enabled (the first: SPI0 CLKCTL ...)";

    // No expectation here speaks of registers, so the two writes are charged to the run, with
    // their text behind a fixed prefix.
    Judged j = judge("  - {name: x, never: 'q'}\n", stream(kSteady), misuse);
    EXPECT_EQ(j.results[0].outcome, Outcome::failed);
    EXPECT_EQ(j.results[0].message,
              "register use the part forbids: 2 configuration writes while enabled (the first: SPI0 CLKCTL ...)");

    struct Case {
        const char *expect;
        scenario::RunEnding ending;
        Outcome outcome;
        const char *says;
    };
    // The same uses meet an expectation that the rule fires and fail one that it does not. The
    // rows with an empty ending show the opposite: no use, so the finding did not fire by 12 s.
    const Case table[] = {
        {"{name: x, finding: configured-while-enabled}", misuse, Outcome::met, "2 configuration writes while enabled ("},
        {"{name: x, finding: configured-while-enabled, fires: no}", misuse, Outcome::failed, "(the first: SPI0 CLKCTL"},
        {"{name: x, finding: configured-while-enabled}", {}, Outcome::failed, "configured-while-enabled did not fire in"},
        {"{name: x, finding: unkeyed-write, fires: no}", {}, Outcome::met, "unkeyed-write did not fire in 12.000 s"},
    };
    for (const Case &c : table) {
        j = judge(std::string("  - ") + c.expect + "\n", stream(kSteady), c.ending);
        // Holds in the failing rows too. Naming the rule moves the verdict from the run to the
        // expectation, whichever way it goes, so that one misuse is not reported twice.
        EXPECT_EQ(j.results[0].outcome, Outcome::met) << c.expect << ": the expectation takes it: " << j.results[0].message;
        EXPECT_EQ(j.results[1].outcome, c.outcome) << c.expect << ": " << j.results[1].message;
        EXPECT_NE(j.results[1].message.find(c.says), std::string::npos) << c.expect << ": " << j.results[1].message;
    }
    // Another rule's finding still mars the run.
    j = judge("  - {name: x, finding: unkeyed-write, fires: no}\n", stream(kSteady), misuse);
    EXPECT_EQ(j.results[0].outcome, Outcome::failed) << j.results[0].message;
}

// The board's first use of a rule decides a finding on it then, not at the run's end; a listener
// hears each failure as it is decided, those of the evidence as it comes before those of the end.
TEST(ScenarioJudge, ARegisterUseDecidesItsFindingWhenItHappensAndEachFailureIsToldThen)
{
    // This test drives the judge directly, because the helper offers no place to report a register
    // use or to look at the failures between steps.
    const scenario::Scenario s = scenario::parseScenario("duration: 12 s\nexpect:\n"
                                                         "  - {name: keyed, finding: unkeyed-write, fires: no}\n"
                                                         "  - {name: third, line: 3, shows: '2.00000'}\n"
                                                         "  - {name: enabled, finding: configured-while-enabled}\n",
                                                         "t.yaml", ".");
    scenario::Judge judge(s);
    std::vector<std::string> told;
    // The listener is set before any evidence is given, since it hears failures at the moment they
    // are decided. Only names are kept, which is enough to check both which failures came and in
    // what order.
    judge.onFailure([&told](const scenario::Result &r) { told.push_back(r.name); });
    // The figures agree with each other and with the time passed below: 24,000 cycles are 1 ms at
    // the 24 MHz that the watchdog text above implies, with 96,000,000 cycles at 4.000 s.
    simboard::RegisterUse use;
    use.rule = simboard::RegisterRule::unkeyedWrite;
    use.peripheral = "UART0";
    use.reg = "PWREN";
    use.address = 0x40108800;
    use.value = 1;
    use.cycle = 24000;
    use.pc = 0x120;
    // A single use is enough to fail an expectation with `fires: no`, so 'keyed' is decided at
    // 0.001 s, before the first byte.
    judge.registerUse(use, 0.001);
    EXPECT_EQ(told, std::vector<std::string>{"keyed"});
    for (const sim::TimedByte &b : stream(kSteady)) judge.byte(b);
    EXPECT_EQ(told, (std::vector<std::string>{"keyed", "third"}));
    scenario::RunEnding ending;
    ending.seconds = 12.02;
    // The ending counts three uses, but the verdict has already been given on the first. Its time
    // and message must stay those of that use, and the listener must not hear of 'keyed' again.
    ending.registerUses[static_cast<size_t>(simboard::RegisterRule::unkeyedWrite)] = 3;
    // Only now is it certain that no configuration write took place while enabled, so 'enabled'
    // fails here, last of the three although the other two were open beside it.
    judge.finish(ending);
    EXPECT_EQ(told, (std::vector<std::string>{"keyed", "third", "enabled"}));
    const std::vector<scenario::Result> results = judge.results();
    EXPECT_EQ(results[1].outcome, Outcome::failed);
    EXPECT_DOUBLE_EQ(results[1].seconds, 0.001);
    EXPECT_EQ(results[1].message,
              "unkeyed-write fired at 0.001 s: UART0 PWREN (0x40108800) written 0x00000001 by 0x00000120 at cycle 24,000");
    EXPECT_EQ(results[0].outcome, Outcome::met) << "the expectation takes the rule: " << results[0].message;
}

TEST(ScenarioJudge, TheDiagnosisTakesThePeriodAndTheSpikeThresholdOfTheFile)
{
    // A jump of 0.5 m, below the default threshold of 1 m and above the 0.25 m set in the second
    // check. The stream is the same both times, so only the file's setting can change the verdict.
    const std::vector<std::string> step = {"1.19981", "1.19981", "1.69981", "1.69981", "1.69981", "1.69981"};
    const std::string spike = "  - {name: x, finding: spike}\n";
    EXPECT_EQ(judge(spike, stream(step)).results[1].outcome, Outcome::failed) << "half a metre is no spike at 1 m";
    EXPECT_EQ(judge(spike, stream(step), {}, nullptr, "diagnosis: {spike: 0.25 m}\n").results[1].outcome, Outcome::met);
    // A jump into or out of a fault value is no spike, whatever the threshold.
    const std::vector<std::string> low = {"1.19981", "0.00000", "1.19981", "1.19981", "1.19981", "1.19981"};
    // Both jumps, into 0.00000 and out of it, are 1.19981 m and exceed the threshold by far. The
    // finding still does not fire, and expecting it therefore fails.
    EXPECT_EQ(judge(spike, stream(low), {}, nullptr, "diagnosis: {spike: 0.25 m}\n").results[1].outcome,
              Outcome::failed);

    const std::string paceOff = "  - {name: x, finding: period-off, fires: no}\n";
    EXPECT_EQ(judge(paceOff, stream(kSteady, 1.9)).results[1].outcome, Outcome::failed);
    EXPECT_EQ(judge(paceOff, stream(kSteady, 1.9), {}, nullptr, "diagnosis: {period: 1.9 s}\n").results[1].outcome,
              Outcome::met);
    EXPECT_EQ(judge(paceOff, stream(kSteady, 1.9), {}, nullptr, "diagnosis: {period: off}\n").results[1].outcome,
              Outcome::met);
}

}  // namespace
