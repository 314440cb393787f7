// Findings of a run from its timed byte stream: the words, when they come, and the exit status.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "monitor/plot.h"
#include "monitor/session.h"
#include "monitor_lines.h"
#include "protocol/timing.h"

namespace {

using monitor::CaptureChunk;
using monitor::Finding;
using monitortest::boardLine;
using monitortest::pacedLines;

// Drives monitor::Session with made-up board lines, each chunk carrying its arrival time, so
// minutes or days of a run pass without waiting. A table of short streams checks findings, the
// time of the first and the exit status; separate tests check the order of the shown rows and the
// thinning of plot data over 100,000 lines. In each session the bytes go in by rising time, then
// finish() is called, and only then are results read. The last tests call the plot scale, the
// statistics and the terminal chart directly.
constexpr double kPeriod = protocol::kPassSeconds;

// One stream and what the session must make of it. The exit status is listed apart from the
// findings because a run can fail without any: a garbled line gives none and still ends with 1.
struct FindingCase {
    const char *name;
    std::vector<CaptureChunk> chunks;
    std::vector<Finding> findings;
    double firstAt;  // when the first finding is named; negative: not checked
    int exitStatus;
};

// Joins two streams as they are, without shifting the times of the second. The caller must start
// the second after the first ends, as the silence case does with 12.
std::vector<CaptureChunk> operator+(std::vector<CaptureChunk> a, const std::vector<CaptureChunk> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> repeat(const std::string &number, size_t n) { return std::vector<std::string>(n, number); }

std::vector<FindingCase> findingCases()
{
    const auto good = repeat("1.19981", 6);
    std::vector<CaptureChunk> lostLine = pacedLines(good, kPeriod);
    // Takes out the fourth line but leaves the later times alone, so one interval is two periods
    // long among normal ones.
    lostLine.erase(lostLine.begin() + 3);
    std::vector<CaptureChunk> garbled = pacedLines(good, kPeriod);
    // Overwrites one byte of the third line; its length and arrival time stay right, so only the
    // content is at fault.
    garbled[2].bytes[9] = '#';
    // Times in firstAt count from a first line at 1.742 s. A fault value is named at its third
    // line in a row: 1.742 + 2 * 1.742 = 5.226 s, or two periods later when two good lines come
    // first. A long period needs three intervals, so it is named at the fourth line: 1.742 + 3 *
    // 1.9 = 7.442 s. Runs too short for that are named when the input ends.
    return {
        {"clean run", pacedLines(good, kPeriod), {}, -1, 0},
        {"controller-in high",
         pacedLines(repeat("11.2390", 5), kPeriod),
         {Finding::controllerInHigh},
         1.742 + 2 * kPeriod,
         1},
        {"controller-in low",
         pacedLines(repeat("0.00000", 5), kPeriod),
         {Finding::controllerInLow},
         1.742 + 2 * kPeriod,
         1},
        {"a short run of fault values is named at its end",
         pacedLines(repeat("11.2390", 2), kPeriod),
         {Finding::controllerInHigh},
         -1,
         1},
        {"chip lost mid-run: the fault value, no spike",
         pacedLines({"1.19981", "1.19981"}, kPeriod) + pacedLines(repeat("11.2390", 3), kPeriod, 1.742 + 2 * kPeriod),
         {Finding::controllerInHigh},
         1.742 + 4 * kPeriod,
         1},
        {"silence",
         pacedLines(repeat("1.19981", 2), kPeriod) + pacedLines(repeat("1.19981", 2), kPeriod, 12),
         {Finding::noData},
         -1,
         1},
        {"bytes but no lines", {{1, std::string(80, '\x55')}, {2, std::string(10, '\xAA')}}, {Finding::notLines}, 1, 1},
        {"noise and a line in one read is no baud fault",
         {{1, std::string(50, '\x55') + boardLine("1.19981")}, {1 + kPeriod, boardLine("1.19981")}},
         {},
         -1,
         1},
        {"a few stray bytes alone are named at the end", {{1, "\x13\x57"}}, {Finding::notLines}, -1, 1},
        {"pass period 9 % long", pacedLines(good, 1.9), {Finding::periodOff}, 1.742 + 3 * 1.9, 1},
        {"pass period within 2 %", pacedLines(good, 1.76), {}, -1, 0},
        {"one lost line is not a clock fault", lostLine, {}, -1, 0},
        {"a spike out and back",
         pacedLines({"1.19981", "1.20100", "3.50000", "1.20200"}, kPeriod),
         {Finding::spike, Finding::spike},
         1.742 + 2 * kPeriod,
         1},
        {"a moving target is no spike", pacedLines({"4.00000", "3.60000", "3.20000", "2.80000"}, kPeriod), {}, -1, 0},
        {"a garbled line: no finding, still a fault", garbled, {}, -1, 1},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FindingCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FindingCase &c, std::ostream *os) { *os << c.name; }

class FindingTable : public ::testing::TestWithParam<FindingCase> {};

TEST_P(FindingTable, FindingsAndExitStatus)
{
    const FindingCase &c = GetParam();
    monitor::SessionSettings settings;
    settings.diagnosis.periodSeconds = kPeriod;
    // A temporary file rather than /dev/null, because the test reads back what the session has
    // shown.
    FILE *view = std::tmpfile();
    ASSERT_NE(view, nullptr);
    monitor::Session session(settings, view, nullptr, nullptr);
    for (const CaptureChunk &chunk : c.chunks) ASSERT_TRUE(session.bytes(chunk.bytes, chunk.seconds));
    // Ends the run at the time of the last chunk, so no silence is added after it. Each case needs
    // at least one chunk, since back() on an empty vector is undefined.
    ASSERT_TRUE(session.finish(c.chunks.back().seconds, monitor::RunEnd::inputEnded));

    std::vector<Finding> findings;
    for (const monitor::Diagnosis &d : session.diagnoses()) findings.push_back(d.finding);
    // Compares order and repeats too: the spike case must give two findings, one for the way out
    // and one for the way back.
    EXPECT_EQ(findings, c.findings);
    if (c.firstAt >= 0 && !session.diagnoses().empty()) {
        // The session keeps times to the microsecond, as a capture does.
        EXPECT_NEAR(session.diagnoses()[0].seconds, c.firstAt, 0.5e-6) << "named as soon as the evidence is there";
    }
    EXPECT_EQ(session.exitStatus(), c.exitStatus);

    // Each finding is shown in its own words.
    std::rewind(view);
    std::string shown;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, view)) > 0) shown.append(buffer, n);
    std::fclose(view);
    // A search from the start each time, so a finding listed twice proves only that its words
    // appear once.
    for (Finding f : c.findings) EXPECT_NE(shown.find(monitor::findingText(f)), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(Runs, FindingTable, ::testing::ValuesIn(findingCases()),
                         [](const ::testing::TestParamInfo<FindingCase> &info) {
                             std::string name;
                             // Test names may hold only letters, digits and underscores: "pass
                             // period 9 % long" becomes pass_period_9___long. Names that differ
                             // only in punctuation would collide, and GoogleTest refuses
                             // duplicates.
                             for (const char *p = info.param.name; *p; ++p) name += std::isalnum(*p) ? *p : '_';
                             return name;
                         });

// The lines come 8 s apart with no call between them, so the session learns of the silence only
// with the second line. It must still write the notice first, with the 5.0 s after which silence
// counts, not the full gap.
TEST(Session, ASilenceIsShownBeforeTheLineThatEndsIt)
{
    monitor::SessionSettings settings;
    settings.startEpoch = 1798021503.0;  // 10:25:03 UTC
    FILE *view = std::tmpfile();
    ASSERT_NE(view, nullptr);
    monitor::Session session(settings, view, nullptr, nullptr);
    ASSERT_TRUE(session.bytes(boardLine("1.19981"), 1));
    ASSERT_TRUE(session.bytes(boardLine("1.19982"), 9));
    ASSERT_TRUE(session.finish(9, monitor::RunEnd::inputEnded));
    std::rewind(view);
    // Rows are kept without their first 14 characters, so the comparison covers only what follows
    // them. substr throws if a row is shorter than that.
    std::vector<std::string> shown;
    char row[512];
    while (std::fgets(row, sizeof row, view)) shown.push_back(std::string(row).substr(14));
    std::fclose(view);
    EXPECT_EQ(shown,
              (std::vector<std::string>{
                  "1.19981 m\n", "! no data: check the port, the TX wire and that the board runs (nothing for 5.0 s)\n",
                  "1.19982 m  +8.000 s\n"}));
}

// An endless stream costs no memory without --plot, and a bounded, evenly thinned plot with it:
// the last stretch is still drawn, a malformed line and a fault value still marked.
TEST(Session, KeepsPlotPointsOnlyForAPlotAndAtMostItsBound)
{
    constexpr size_t kLines = 100000;
    for (bool plot : {false, true}) {
        monitor::SessionSettings settings;
        settings.plot = plot;
        FILE *view = std::fopen("/dev/null", "w");
        ASSERT_NE(view, nullptr);
        monitor::Session session(settings, view, nullptr, nullptr);
        for (size_t i = 0; i < kLines; ++i) {
            // Exactly one line of each odd kind goes in: a malformed one at 33333 and a fault
            // value at 50000. Each must survive the thinning as a single point.
            std::string bytes = boardLine(i == kLines / 2 ? "11.2390" : "1.19981");
            if (i == kLines / 3) bytes[5] = 'X';
            ASSERT_TRUE(session.bytes(bytes, static_cast<double>(i)));
        }
        ASSERT_TRUE(session.finish(kLines, monitor::RunEnd::inputEnded));
        std::fclose(view);
        const std::vector<monitor::PlotPoint> &points = session.plotPoints();
        if (!plot) {
            EXPECT_TRUE(points.empty());
            continue;
        }
        EXPECT_LE(points.size(), monitor::kMaxPlotPoints);
        // A lower bound as well, so that thinning which throws away far more than it must also
        // fails.
        EXPECT_GT(points.size(), monitor::kMaxPlotPoints / 4);
        ASSERT_FALSE(points.empty());
        // Lines come one a second, so the last point kept must be later than 99,000 s.
        EXPECT_GT(points.back().seconds, kLines * 0.99) << "the last stretch is drawn";
        EXPECT_EQ(std::count_if(points.begin(), points.end(), [](const monitor::PlotPoint &p) { return !p.valid; }), 1);
        EXPECT_EQ(std::count_if(points.begin(), points.end(), [](const monitor::PlotPoint &p) { return p.faultValue; }),
                  1);
    }
}

// A long run with the device away every few lines: however far the points and the outages are
// thinned, no two points the trace joins have an outage between them, and every outage lies
// inside a span the plot shades.
TEST(Session, ThinningAPlotKeepsEveryOutageAndEveryBreakOfTheTrace)
{
    // An outage follows every 17th line, the first from 16.25 to 16.5 s. That makes 5882 within
    // the run, and the one left open at the end makes 5883.
    constexpr size_t kLines = 100000, kEvery = 17;
    monitor::SessionSettings settings;
    settings.plot = true;
    FILE *view = std::fopen("/dev/null", "w");
    ASSERT_NE(view, nullptr);
    monitor::Session session(settings, view, nullptr, nullptr);
    std::vector<std::pair<double, double>> away;
    for (size_t i = 0; i < kLines; ++i) {
        const double t = static_cast<double>(i);
        std::string bytes = boardLine("1.19981");
        if (i % kEvery == 1) bytes[5] = 'X';  // marked points of both kinds meet in the thinning
        ASSERT_TRUE(session.bytes(bytes, t));
        // The outage falls between this line and the next, a second later, so times handed to the
        // session keep rising.
        if (i % kEvery == kEvery - 1) {
            ASSERT_TRUE(session.gone(t + 0.25, "/dev/ttyUSB0: hung up", true));
            ASSERT_TRUE(session.back(t + 0.5, "/dev/ttyUSB0"));
            away.emplace_back(t + 0.25, t + 0.5);
        }
    }
    ASSERT_TRUE(session.gone(kLines + 0.25, "/dev/ttyUSB0: hung up", true));  // away at the end
    ASSERT_TRUE(session.finish(kLines + 1, monitor::RunEnd::stopped));
    // The last outage has no back(), so it is taken to end where finish() ends the run.
    away.emplace_back(kLines + 0.25, kLines + 1);
    std::fclose(view);

    const std::vector<monitor::PlotPoint> &points = session.plotPoints();
    const std::vector<monitor::PlotOutage> &spans = session.plotOutages();
    // The count covers each outage, while the spans may be fewer because thinning merges them.
    EXPECT_EQ(session.outageCount(), away.size());
    EXPECT_LE(points.size(), monitor::kMaxPlotPoints);
    EXPECT_LE(spans.size(), monitor::kMaxPlotOutages);
    EXPECT_GT(spans.size(), monitor::kMaxPlotOutages / 4);
    ASSERT_FALSE(spans.empty());
    EXPECT_FALSE(spans.back().cameBack) << "still away when the run ended";
    EXPECT_EQ(spans.back().back, kLines + 1);
    // Both lists run in time order, so this index only moves forward. For each outage it stops at
    // the first span that ends no earlier; that span must also begin no later. The outage from
    // 16.25 to 16.5 s may thus lie in a merged span from 16.25 to 33.5 s.
    size_t span = 0;
    // Failures are collected and compared with an empty list, so one message shows them all
    // instead of one for each outage.
    std::vector<double> unshaded;
    for (const auto &[gone, back] : away) {
        while (span < spans.size() && spans[span].back < back) ++span;
        if (span == spans.size() || spans[span].gone > gone) unshaded.push_back(gone);
    }
    EXPECT_EQ(unshaded, std::vector<double>{}) << "outages outside every shaded span";
    // The trace joins two points next to each other when both are readings and the second does
    // not come after an outage.
    auto reading = [](const monitor::PlotPoint &p) { return p.valid && !p.faultValue; };
    size_t next = 0;  // the first outage after the point before
    std::vector<double> joinedOver;
    // Starts at 1 because each point is compared with the one before. For points at 16 and 17 s,
    // next stops at the outage of 16.25 s, which lies between them; both are readings, so the
    // second must carry afterOutage or the trace would cross the gap.
    for (size_t i = 1; i < points.size(); ++i) {
        while (next < away.size() && away[next].first < points[i - 1].seconds) ++next;
        const bool between = next < away.size() && away[next].first < points[i].seconds;
        const bool joined = reading(points[i - 1]) && reading(points[i]) && !points[i].afterOutage;
        if (between && joined) joinedOver.push_back(points[i].seconds);
    }
    EXPECT_EQ(joinedOver, std::vector<double>{}) << "the trace is joined over an outage before these";
}

// Fault values are drawn along the plot's edges: the scale follows the readings alone.
TEST(Plot, FaultValuesDoNotStretchTheDistanceAxis)
{
    const std::vector<monitor::PlotPoint> readings = {{1, 1.2, true, false}, {2, 1.4, true, false}};
    std::vector<monitor::PlotPoint> withFaults = readings;
    // One fault value lies far above the readings and one below them, so neither end may move the
    // scale.
    withFaults.push_back({3, 11.239, true, true});
    withFaults.push_back({4, 0.0, true, true});
    EXPECT_DOUBLE_EQ(monitor::distanceAxisTop(withFaults), monitor::distanceAxisTop(readings));
    EXPECT_LT(monitor::distanceAxisTop(withFaults), 2.0);
    // The top must still clear the highest reading, 1.4; a fixed or collapsed scale could pass the
    // comparisons above.
    EXPECT_GT(monitor::distanceAxisTop(withFaults), 1.4);
}

TEST(Statistics, IntervalMeanAndSpreadAgainstThePeriod)
{
    monitor::Statistics stats;
    // Four line ends give three intervals, with a mean of 5.2 / 3 = 1.733 s.
    const std::vector<double> ends = {1.0, 2.7, 4.5, 6.2};  // intervals 1.7, 1.8, 1.7
    for (double t : ends) stats.add(monitor::checkLine(boardLine("1.19981"), t));
    EXPECT_EQ(stats.intervals(), 3u);
    EXPECT_NEAR(stats.intervalMean(), 5.2 / 3, 1e-12);
    // The sample deviation, divided by n - 1: the squares sum to 0.006667, and the root of
    // 0.006667 / 2 is 0.0577. Dividing by 3 would give 0.0471.
    EXPECT_NEAR(stats.intervalSpread(), 0.0577350269, 1e-9);
    EXPECT_NE(
        monitor::statusLine(stats, kPeriod, true).find("interval 1.733 s \u00b1 0.058 s against 1.742 s (-0.5 %)"),
        std::string::npos)
        << monitor::statusLine(stats, kPeriod, true);
}

TEST(TerminalChart, ScalesTheRowBetweenItsLowestAndHighest)
{
    // 1.0 lies one seventh of the way from 0.5 to 4.0, so it gets the second of the eight block
    // heights; the ends get the first and the last.
    EXPECT_EQ(monitor::terminalChart({0.5, 1.0, 4.0}), "0.50 \u2581\u2582\u2588 4.00 m");
    // Equal values leave a range of zero to scale by, so the row is drawn at middle height.
    EXPECT_EQ(monitor::terminalChart({1.2, 1.2}), "1.20 \u2584\u2584 1.20 m");
}

}  // namespace
