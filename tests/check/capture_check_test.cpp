// The capture checker on traces of the simulated board: clean traces in every format pass, each
// fault (on the wire through the chip model's hook, or edited into the trace) fails exactly its
// own check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "check/capture.h"
#include "check/check_ids.h"
#include "check/checks.h"
#include "check/plot.h"
#include "protocol/timing.h"
#include "sim/run_engine.h"
#include "trace/board_trace.h"
#include "trace/vcd_writer.h"

namespace {

// Faults aimed at one pass hit the second, which leaves clean passes before and after it.
constexpr int kLines = 4;

// The process id keeps test processes running side by side from overwriting each other's files. An
// unset or empty TMPDIR falls back to /tmp.
std::string scratch(const std::string &name)
{
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/ranvale_check_" + std::to_string(getpid()) + "_" + name;
}

// A run of the firmware on the simulated board, with an optional hook into the chip model.
trace::LineLog runBoard(sim::ChipPresence chip = sim::ChipPresence::ok,
                        std::function<sim::ChipFaultHook(sim::RunEngine &)> hook = {})
{
    // Static, so the engine reference that a hook may capture, as in ChipResetMidRun, stays valid.
    // Later calls run the same engine again.
    static sim::RunEngine engine;
    sim::RunSetup setup;
    setup.lines = kLines;
    setup.chip = chip;
    // The hook is built anew for each run, so its counters start from zero.
    if (hook) setup.faultHook = hook(engine);
    sim::RunReport report = engine.run(setup);
    // Holds for the faulty runs too: even with no chip answering, the firmware must get to the end
    // of its lines.
    EXPECT_TRUE(report.finished());
    return trace::lineLogOf(engine.board());
}

// The board is simulated on the first call only, and later callers share that log. A test that
// edits it must take a copy first.
const trace::LineLog &cleanLog()
{
    static const trace::LineLog log = runBoard();
    return log;
}

// The defaults write the trace with an open-ended window and the pins as wired. The stream closes
// on return, so the file is complete before a reader or sigrok-cli opens it.
std::string writeTrace(const trace::LineLog &log, const std::string &name, const trace::TimeWindow &window = {},
                       const trace::TracePins &pins = {})
{
    const std::string path = scratch(name + ".vcd");
    std::ofstream out(path);
    trace::writeVcd(out, log, window, pins);
    return path;
}

// The trace as a sigrok session at `megahertz` (downsampled from the 1 ns VCD by sigrok-cli).
std::string toSession(const std::string &vcd, int downsample)
{
    // The number given is a divisor of the 1 GHz of the VCD, not a rate: 125 gives 8 MHz and turns
    // x.vcd into x_125.sr, so sessions at different rates do not overwrite each other.
    const std::string sr = vcd.substr(0, vcd.size() - 4) + "_" + std::to_string(downsample) + ".sr";
    const std::string command = std::string(SIGROK_CLI) + " -i '" + vcd +
                                "' -I vcd:downsample=" + std::to_string(downsample) + " -o '" + sr + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return sr;
}

// The capture is handed back through the parameter for tests that also look at its samples or its
// rate.
check::Report checkFile(const std::string &path, check::Capture &capture, const check::CheckOptions &options = {})
{
    capture = check::readLogicCapture(path);
    return check::checkCapture(capture, options);
}

// Only the verdict fail counts; an absent check, such as the startup order in a cut trace, is not
// in the set.
std::set<std::string> failing(const check::Report &r)
{
    std::set<std::string> ids;
    for (const check::CheckResult &k : r.checks)
        if (k.verdict == check::Verdict::fail) ids.insert(k.id);
    return ids;
}

// Gathers the deviations of all checks, one to a line, as the text shown when an expectation
// fails.
std::string failures(const check::Report &r)
{
    std::string s;
    for (const check::CheckResult &k : r.checks)
        for (const check::Deviation &d : k.deviations) s += k.id + ": " + d.text + "\n";
    return s;
}

// The report may hold with a check absent, so the verdicts are looked at one by one as well:
// order.startup must be absent when the startup is cut off, and the rest must pass.
void expectEveryCheckHolds(const check::Report &r, bool startup)
{
    EXPECT_TRUE(r.holds()) << failures(r);
    std::vector<std::string> ids;
    for (const check::CheckResult &k : r.checks) ids.push_back(k.id);
    // Compared as a vector, so a check that is missing, doubled or out of order fails here.
    EXPECT_EQ(ids, std::vector<std::string>(std::begin(check::kCheckIds), std::end(check::kCheckIds)))
        << "the names a scenario may give";
    for (const check::CheckResult &k : r.checks) {
        if (k.id == "order.startup" && !startup) {
            EXPECT_EQ(k.verdict, check::Verdict::absent) << k.summary;
        } else {
            EXPECT_EQ(k.verdict, check::Verdict::pass) << k.id << ": " << k.summary;
        }
    }
    // The callers give no channel names, so the checker has to find the four roles from the
    // signals. Finding the right ones is part of the test.
    EXPECT_EQ(r.channels[check::kClock].name, "SCLK_PA11");
    EXPECT_EQ(r.channels[check::kControllerOut].name, "PICO_PA18");
    EXPECT_EQ(r.channels[check::kControllerIn].name, "POCI_PA4");
    EXPECT_EQ(r.channels[check::kUartTx].name, "TX_PA27");
}

// --- Clean traces --------------------------------------------------------------------------

struct Format {
    const char *name;
    int downsample;  // 0: the VCD itself
};

class CleanTrace : public testing::TestWithParam<Format> {};

TEST_P(CleanTrace, PassesEveryCheck)
{
    std::string path = writeTrace(cleanLog(), std::string("clean_") + GetParam().name);
    if (GetParam().downsample) path = toSession(path, GetParam().downsample);
    check::Capture capture;
    check::Report r = checkFile(path, capture);
    expectEveryCheckHolds(r, true);
    EXPECT_EQ(r.passes.size(), size_t(kLines));
    // The summary must begin with the count of lines, which shows that the check compared all four
    // and did not pass for want of data.
    EXPECT_EQ(r.find("end-to-end")->summary.rfind("4 lines", 0), 0u) << r.find("end-to-end")->summary;
    if (GetParam().downsample) {
        // Both sides are whole numbers: a divisor of 41 gives 24390243 Hz, which the format name
        // rounds to 24 MHz.
        EXPECT_EQ(capture.samplerate, 1000000000ull / GetParam().downsample);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CleanTrace,
                         testing::Values(Format{"vcd", 0}, Format{"sr4MHz", 250}, Format{"sr8MHz", 125},
                                         Format{"sr24MHz", 41}),
                         [](const auto &info) { return std::string(info.param.name); });

// The plot's character panel counts from the start bit's falling edge, one bit before where the
// decoder puts the character (at its first data bit).
TEST(CleanTraceCharacters, StartBitIsTheFallOneBitBeforeTheDecodersStart)
{
    check::Capture capture;
    const check::Report r = checkFile(toSession(writeTrace(cleanLog(), "start_bit"), 125), capture);
    const int tx = r.channels[check::kUartTx].index;
    ASSERT_GE(tx, 0);
    // One distance line is 37 characters, so the loop covers the first line in full.
    ASSERT_GE(r.chars.size(), 37u);
    // At 8 MHz a bit lasts 8000000 / 9600, about 833 samples.
    const double bit = static_cast<double>(capture.samplerate) / protocol::kUartBaud;
    for (size_t i = 0; i < 37; ++i) {
        const check::UartChar &ch = r.chars[i];
        const uint64_t start = check::startBitOf(capture, tx, ch, r.uartBaud);
        // High one sample before and low at the start itself pins the result to the falling edge
        // exactly.
        EXPECT_TRUE(capture.levelAt(tx, start - 1)) << i;
        EXPECT_FALSE(capture.levelAt(tx, start)) << i;
        // The difference is unsigned: a start later than the decoder's would wrap to a huge number
        // and fail as well.
        EXPECT_NEAR(static_cast<double>(ch.start - start), bit, 0.5 * bit) << i;
    }
}

TEST(CutCapture, StartingOrEndingMidPassPasses)
{
    // 1.3 s is inside the first pass's line, 2.09369 s inside the second pass's result request,
    // 2.0937 s just after its sync byte; 3.0 s inside the second line, 2.0936 s inside the request.
    struct Cut {
        double start, end;
        // Whether the capture still contains the startup, which is so only for cuts that begin at
        // 0.
        bool startup;
    };
    // The default end of a window stands for no cut at the end.
    const double open = trace::TimeWindow{}.end;
    for (const Cut &c : {Cut{1.3, open, false}, Cut{2.09369, open, false}, Cut{2.0937, open, false}, Cut{0, 3.0, true},
                         Cut{0, 2.0936, true}, Cut{1.3, 5.0, false}}) {
        check::Capture capture;
        check::Report cut =
            checkFile(toSession(writeTrace(cleanLog(), "cut", trace::TimeWindow{c.start, c.end}), 125), capture);
        SCOPED_TRACE(std::to_string(c.start) + " to " + std::to_string(c.end));
        expectEveryCheckHolds(cut, c.startup);
        // The checker must see for itself whether the startup is there; nothing in its options
        // says so.
        EXPECT_EQ(cut.startupInCapture, c.startup);
    }
}

// --- Faults ----------------------------------------------------------------------------------

struct Fault {
    const char *name;
    const char *check;     // the one check that fails
    // Found anywhere in the text of that deviation, so a fragment is enough.
    const char *evidence;  // in its first deviation
    sim::ChipPresence chip = sim::ChipPresence::ok;
    // Acts during the run, so the firmware or the chip reacts to the fault. An empty function
    // means no hook.
    std::function<sim::ChipFaultHook(sim::RunEngine &)> hook;
    // Changes only the recorded trace after the run, so neither the firmware nor the chip notices.
    std::function<void(trace::LineLog &)> edit;
    // The pins the trace is written with; other than the defaults, they act as crossed wires.
    trace::TracePins pins{};
    bool named = false;  // channels given by name, as wired
};

// Index of the `n`-th (from 0) burst-and-listen frame 55 00 01 FE in the log.
size_t burstAndListen(const trace::LineLog &log, int n)
{
    // n counts down only when all four bytes match, because the comparisons before it cut the
    // condition short. With n = 1 the first match is passed over and the second returned. Without
    // a match the test is marked failed and index 0 returned.
    for (size_t i = 0; i + 3 < log.spi.size(); ++i)
        if (log.spi[i].mosi == 0x55 && log.spi[i + 1].mosi == 0x00 && log.spi[i + 2].mosi == 0x01 &&
            log.spi[i + 3].mosi == 0xFE && n-- == 0)
            return i;
    ADD_FAILURE() << "no burst-and-listen frame";
    return 0;
}

// Each row fills the fields of Fault in order: name, failing check, evidence, chip, hook, edit,
// pins, named. Trailing fields left out keep their defaults.
const Fault kFaults[] = {
    {"MosiFlip", "frames", "checksum FF, the chip expects FE", sim::ChipPresence::ok,
     // The second pass's burst-and-listen checksum byte corrupted on the wire: the chip sees it too.
     [](sim::RunEngine &) -> sim::ChipFaultHook {
         // The hook changes what the chip receives, while the log keeps what the firmware sent.
         // The edit after it therefore flips the same bit in the log: 0xFE ^ 0x01 is the 0xFF of
         // the evidence.
         return [seen = 0](sim::ChipByteEvent &e) mutable {
             if (e.direction == sim::ChipByteEvent::Direction::toChip && e.position == 3 && e.value == 0xFE &&
                 ++seen == 2)
                 e.value ^= 0x01;
         };
     },
     [](trace::LineLog &log) { log.spi[burstAndListen(log, 1) + 3].mosi ^= 0x01; }},
    {"MisoFlip",
     "answers",
     "closing byte",
     sim::ChipPresence::ok,
     [](sim::RunEngine &) -> sim::ChipFaultHook {
         // Flips a bit in the second byte of the chip's second answer. No edit is needed, since
         // the changed byte goes out on the wire and is recorded.
         return [seen = 0](sim::ChipByteEvent &e) mutable {
             if (e.direction == sim::ChipByteEvent::Direction::fromChip && e.position == 1 && ++seen == 2)
                 e.value ^= 0x04;
         };
     },
     {}},
    {"AbsentChipHigh", "answers", "no chip answering", sim::ChipPresence::absentHigh, {}, {}},
    {"AbsentChipLow", "answers", "controller-in PA4 stays low", sim::ChipPresence::absentLow, {}, {}, {}, true},
    {"ChipResetMidRun",
     "answers",
     "empty result",
     sim::ChipPresence::ok,
     // The chip resets as the second pass's result request begins, after its measurement.
     [](sim::RunEngine &engine) -> sim::ChipFaultHook {
         // The second pass's request comes at about 2.0937 s, so the first frame to start after
         // 2.0 s is the one meant. The done flag keeps later frames from resetting the chip again.
         return [&engine, done = false](sim::ChipByteEvent &e) mutable {
             if (!done && e.direction == sim::ChipByteEvent::Direction::toChip && e.position == 0 && e.seconds > 2.0) {
                 done = true;
                 engine.chip().reset();
             }
         };
     },
     {}},
    {"WrongBitRate",
     "link.spi",
     "bit rate 0.8000 Mbit/s",
     sim::ChipPresence::ok,
     {},
     [](trace::LineLog &log) {
         // The cycles are those of a 24 MHz clock: 24000000 / 30 is the 0.8000 Mbit/s of the
         // evidence.
         for (simboard::SpiTransfer &t : log.spi) t.bitCycles = 30;
     }},
    {"WrongSpiMode",
     "link.spi",
     "SPI mode 0",
     sim::ChipPresence::ok,
     {},
     [](trace::LineLog &log) {
         // The idle level and the polarity of each transfer change together, so the clock rests
         // low between the bytes as well as around them. With the phase left alone this is mode 0.
         log.spiClockIdleHigh = false;
         for (simboard::SpiTransfer &t : log.spi) t.polarity = false;
     }},
    {"WrongSpiPhase",
     "link.spi",
     "SPI mode 3",
     sim::ChipPresence::ok,
     {},
     [](trace::LineLog &log) {
         // The clock still idles high, so the changed phase alone makes it mode 3.
         for (simboard::SpiTransfer &t : log.spi) t.phase = true;
     }},
    {"MostSignificantBitFirst",
     "link.spi",
     "most significant bit first",
     sim::ChipPresence::ok,
     {},
     [](trace::LineLog &log) {
         // The byte values stay the same and only their order on the wire turns round: read the
         // usual way, 0x55 comes out as 0xAA.
         for (simboard::SpiTransfer &t : log.spi) t.msbFirst = true;
     }},
    {"WrongBaudRate",
     "link.uart",
     "baud, expected 9600 within 2 %",
     sim::ChipPresence::ok,
     {},
     [](trace::LineLog &log) {
         // 2500 cycles at 24 MHz are 9600 baud. Dividing by 1.05 gives about 10080 baud, 5 % fast
         // and so outside the 2 % allowed.
         for (simboard::UartChar &c : log.uart) c.bitCycles = 2500 / 1.05;
     }},
    {"UartWithParity",
     "link.uart",
     "without its stop bit",
     sim::ChipPresence::ok,
     {},
     [](trace::LineLog &log) {
         // The parity bit falls where the decoder looks for the stop bit. It is low for a
         // character with an even number of ones, such as the digit 3 (0x33), and there the stop
         // bit seems to be missing.
         for (simboard::UartChar &c : log.uart) c.parity = simboard::UartParity::even;
     }},
    {"LineMissing",
     "order.passes",
     "pass without its distance line",
     sim::ChipPresence::ok,
     {},
     // The second pass's line never sent.
     [](trace::LineLog &log) { log.uart.erase(log.uart.begin() + 37, log.uart.begin() + 2 * 37); }},
    {"ShortMeasuringWait",
     "timing.wait",
     "measuring wait of 4704",
     sim::ChipPresence::ok,
     {},
     // The second pass's request and fillers moved 2 % of the wait earlier.
     [](trace::LineLog &log) {
         // The four bytes of the frame are skipped, and the eight transfers after it move
         // together, which keeps their spacing. 96000 cycles are 4 ms: a wait of 4800000 cycles
         // shrinks to 4704000, whose first digits the evidence quotes.
         const size_t at = burstAndListen(log, 1) + 4;
         for (size_t i = at; i < at + 8; ++i) log.spi[i].start -= 96000;
     }},
    {"SwappedDataLines",
     "wiring",
     "--mosi PA18 and --miso PA4 are swapped",
     sim::ChipPresence::ok,
     {},
     {},
     [] {
         // The trace carries each data line on the other's pin, while the checker is told the
         // names as wired. The flag after the pins sets that up, since the swap shows only against
         // stated names.
         trace::TracePins pins;
         pins.controllerOut = 4;
         pins.controllerIn = 18;
         return pins;
     }(),
     true},
    {"SwappedClockAndUart",
     "wiring",
     "--clk PA11 and --tx PA27 are swapped",
     sim::ChipPresence::ok,
     {},
     {},
     [] {
         trace::TracePins pins;
         pins.spiClock = 27;
         pins.uartTx = 11;
         return pins;
     }(),
     true},
    {"DigitsDoNotMatchTheReply",
     "end-to-end",
     "line shows 1.19982, the reply",
     sim::ChipPresence::ok,
     {},
     // The last digit of the second line.
     [](trace::LineLog &log) { log.uart[2 * 37 - 1].byte = '2'; }},
};

class Faults : public testing::TestWithParam<Fault> {};

// Takes a new run only when the fault acts on the chip or the wire; the others start from the
// shared clean log. The trace then goes through an 8 MHz session to the checker.
TEST_P(Faults, GiveTheirOwnVerdictAndNothingElse)
{
    const Fault &f = GetParam();
    // log is a copy of its own, so an edit does not carry over into the clean log that other tests
    // use.
    trace::LineLog log = f.hook || f.chip != sim::ChipPresence::ok ? runBoard(f.chip, f.hook) : cleanLog();
    if (f.edit) f.edit(log);
    check::CheckOptions options;
    if (f.named) {
        options.names[check::kClock] = "PA11";
        options.names[check::kControllerOut] = "PA18";
        options.names[check::kControllerIn] = "PA4";
        options.names[check::kUartTx] = "PA27";
    }
    check::Capture capture;
    check::Report r = checkFile(toSession(writeTrace(log, f.name, {}, f.pins), 125), capture, options);
    // Comparing whole sets demands both that the named check fails and that no other does.
    EXPECT_EQ(failing(r), std::set<std::string>{f.check}) << failures(r);
    const check::CheckResult *k = r.find(f.check);
    // Stops before front() is called on an empty list.
    ASSERT_TRUE(k && !k->deviations.empty());
    EXPECT_NE(k->deviations.front().text.find(f.evidence), std::string::npos) << k->deviations.front().text;
    // The checker must still recognise all four passes, whatever the fault did to one of them.
    EXPECT_EQ(r.passes.size(), size_t(kLines));
}

// The names also go into the trace files, so they must differ from each other and consist of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, Faults, testing::ValuesIn(kFaults),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Formats ---------------------------------------------------------------------------------

// Our VCD reader against libsigrok's, through sigrok-cli's session of the same trace.
TEST(VcdCapture, ReadsTheSameSamplesAsTheSession)
{
    const std::string vcd = writeTrace(cleanLog(), "same");
    for (int downsample : {125, 41}) {
        check::ReadOptions rate;
        // The reader is given a rate and has to get back to the divisor: 24390243 Hz must lead to
        // 41 again, although the division here dropped a fraction.
        rate.vcdTargetRate = 1000000000ull / downsample;
        check::Capture a = check::readLogicCapture(toSession(vcd, downsample)), b = check::readLogicCapture(vcd, rate);
        SCOPED_TRACE(downsample);
        EXPECT_EQ(b.format, "VCD");
        EXPECT_EQ(b.downsample, uint64_t(downsample));
        EXPECT_EQ(b.samplerate, a.samplerate);
        EXPECT_EQ(b.samples, a.samples);
        EXPECT_EQ(b.channels, a.channels);
        // The counts must agree before the loop uses one index for both lists.
        ASSERT_EQ(b.changes.size(), a.changes.size());
        for (size_t i = 0; i < a.changes.size(); ++i) {
            EXPECT_EQ(b.changes[i].sample, a.changes[i].sample) << i;
            EXPECT_EQ(b.changes[i].levels, a.changes[i].levels) << i;
        }
        // Two empty captures would also be equal, so a minimum of changes is required.
        EXPECT_GT(a.changes.size(), 1000u);
    }
}

TEST(CsvCapture, ReadsTheSameSamplesAsTheSession)
{
    // Two milliseconds at 4 MHz are 8000 samples, which keeps the text file small.
    trace::TimeWindow window{0, 0.002};  // the threshold block
    const std::string vcd = writeTrace(cleanLog(), "csv", window);
    const std::string sr = toSession(vcd, 250);
    const std::string csv = scratch("capture.csv");
    // label=channel writes the channel names into the header, from which the reader can take the
    // names compared below.
    const std::string command = std::string(SIGROK_CLI) + " -i '" + sr + "' -O csv:label=channel -o '" + csv + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    check::Capture a = check::readLogicCapture(sr), b = check::readLogicCapture(csv);
    EXPECT_EQ(b.format, "CSV");
    EXPECT_EQ(b.samplerate, a.samplerate);
    EXPECT_EQ(b.samples, a.samples);
    EXPECT_EQ(b.channels, a.channels);
    ASSERT_EQ(b.changes.size(), a.changes.size());
    for (size_t i = 0; i < a.changes.size(); ++i) {
        EXPECT_EQ(b.changes[i].sample, a.changes[i].sample);
        EXPECT_EQ(b.changes[i].levels, a.changes[i].levels);
    }
    // The bound is lower than for the VCD because the window holds only the threshold block.
    EXPECT_GT(a.changes.size(), 100u);
}

}  // namespace
