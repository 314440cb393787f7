// Line verdicts of the decoder on the byte streams a bench produces.
#include "monitor/decoder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "monitor_lines.h"
#include "protocol/hex.h"

namespace {

using monitor::Line;
using monitor::LineDecoder;
using monitor::Verdict;
using monitortest::boardLine;

// One stream and what the decoder must make of it. `distances` has no place for lines that are not
// valid, so it may be shorter than `verdicts`.
struct DecodeCase {
    const char *name;
    std::string bytes;
    std::vector<Verdict> verdicts;
    std::vector<double> distances;  // of the valid lines, in order
};

// Bytes that no clock at 9600 baud would make: what a receiver at the wrong baud rate reads.
std::string wrongBaudNoise(size_t count)
{
    std::string out;
    // A fixed seed gives the same noise in every run, so the expected verdicts can be written
    // down.
    unsigned state = 12345;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 23 of the state, because the lowest bits of such a generator repeat
        // after a few steps.
        char c = static_cast<char>((state >> 16) & 0xFF);
        if (c == '\r') c = '\x8d';  // keep it free of CR so that no line starts by chance
        out.push_back(c);
    }
    return out;
}

std::vector<DecodeCase> decodeCases()
{
    const std::string l1 = boardLine("1.19981"), l2 = boardLine("0.51449");
    std::string badPadding = l1;
    badPadding.replace(protocol::kPadStart, protocol::kPadBytes, "     ");
    std::string badLabel = l1;
    // Changes one byte in place: the length stays right, and the label alone is at fault.
    badLabel[3] = 'Q';
    // Lines are 37 bytes long, which explains the cuts and counts below. 100 bytes of noise come
    // out as three pieces (37, 37 and 26) and 50 bytes as two (37 and 13). A stream that opens
    // with the tail of a real line is joinedMidLine; one that opens with other bytes is noise.
    return {
        {"two lines", l1 + l2, {Verdict::valid, Verdict::valid}, {1.19981, 0.51449}},
        {"ten metres and over: four decimals", boardLine("10.0001"), {Verdict::valid}, {10.0001}},
        {"the two fault values are readings",
         boardLine("11.2390") + boardLine("0.00000"),
         {Verdict::valid, Verdict::valid},
         {11.239, 0.0}},
        {"joined mid-line", l1.substr(15) + l2, {Verdict::joinedMidLine, Verdict::valid}, {0.51449}},
        {"joined between CR and LF", l1.substr(1) + l2, {Verdict::joinedMidLine, Verdict::valid}, {0.51449}},
        {"garbage before the first line is no line's tail", "ab" + l1, {Verdict::noise, Verdict::valid}, {1.19981}},
        {"garbage between lines",
         l1 + "xyz\x01" + l2,
         {Verdict::valid, Verdict::noise, Verdict::valid},
         {1.19981, 0.51449}},
        {"a lone CR in garbage starts no line",
         l1 + "a\rb\r" + l2,
         {Verdict::valid, Verdict::noise, Verdict::valid},
         {1.19981, 0.51449}},
        {"cut by the next CR LF", l1.substr(0, 20) + l2, {Verdict::cut, Verdict::valid}, {0.51449}},
        {"a byte lost in the number", l1.substr(0, 36) + l2, {Verdict::cut, Verdict::valid}, {0.51449}},
        {"cut by the end of input", l2 + l1.substr(0, 12), {Verdict::valid, Verdict::cut}, {0.51449}},
        {"label wrong", badLabel + l2, {Verdict::badLabel, Verdict::valid}, {0.51449}},
        {"padding wrong", badPadding, {Verdict::badPadding}, {}},
        {"number with a space", boardLine("1.19 81"), {Verdict::badNumber}, {}},
        {"number without a point", boardLine("1199981"), {Verdict::badNumber}, {}},
        {"number with two points", boardLine("1..9981"), {Verdict::badNumber}, {}},
        {"number ending in its point", boardLine("119981."), {Verdict::badNumber}, {}},
        {"wrong-baud noise, a line's worth at a time",
         wrongBaudNoise(100),
         {Verdict::noise, Verdict::noise, Verdict::noise},
         {}},
        {"noise, then the stream settles",
         wrongBaudNoise(50) + l1 + l2,
         {Verdict::noise, Verdict::noise, Verdict::valid, Verdict::valid},
         {1.19981, 0.51449}},
    };
}

// Makes a failing case show its name instead of its raw bytes.
void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, VerdictsAndEveryByteAccountedFor)
{
    const DecodeCase &c = GetParam();
    LineDecoder decoder;
    std::vector<Line> lines;
    for (size_t i = 0; i < c.bytes.size(); ++i) decoder.add(static_cast<uint8_t>(c.bytes[i]), i * 0.01, lines);
    // Hands over what is still held back, such as the 12 bytes of a line cut by the end of input.
    // Without it those bytes would be missing from the sum below.
    decoder.finish(lines);

    std::vector<Verdict> verdicts;
    std::vector<double> distances;
    std::string joined;
    for (const Line &l : lines) {
        verdicts.push_back(l.verdict);
        if (l.valid()) distances.push_back(l.distance);
        joined += l.bytes;
    }
    EXPECT_EQ(verdicts, c.verdicts);
    // Compares doubles exactly, so the decoder must arrive at the very value the compiler gives
    // the same decimal.
    EXPECT_EQ(distances, c.distances);
    // Compared as hex so that NULs and control characters can be read in a failure message.
    EXPECT_EQ(protocol::hexBytes(joined), protocol::hexBytes(c.bytes)) << "every byte is shown once, none dropped";
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodeTable, ::testing::ValuesIn(decodeCases()),
                         [](const ::testing::TestParamInfo<DecodeCase> &info) {
                             std::string name;
                             // Test names allow only letters, digits and underscores: "two lines"
                             // becomes "two_lines". Case names must still differ after this.
                             for (const char *p = info.param.name; *p; ++p) name += std::isalnum(*p) ? *p : '_';
                             return name;
                         });

TEST(LineDecoder, ALineIsReportedWithItsLastByteNotWhenTheNextBegins)
{
    const std::string line = boardLine("1.19981");
    LineDecoder decoder;
    std::vector<Line> lines;
    // finish() is left out on purpose: the line has to come out of add() alone. Byte i arrives at
    // 0.5 + i seconds.
    for (size_t i = 0; i < line.size(); ++i) decoder.add(static_cast<uint8_t>(line[i]), 0.5 + i, lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].number, "1.19981");
    // The line carries the time of its last byte, index 36, so 36.5 s and not the 0.5 s of its
    // first.
    EXPECT_DOUBLE_EQ(lines[0].seconds, 0.5 + 36);
}

TEST(LineDecoder, AfterTheDeviceWentAwayTheStreamIsJoinedAfresh)
{
    const std::string line = boardLine("1.19981");
    LineDecoder decoder;
    std::vector<Line> lines;
    for (char c : line.substr(0, 30)) decoder.add(static_cast<uint8_t>(c), 1, lines);
    // Ends the first stream, 30 bytes into a line, and must also bring the decoder back to its
    // starting state for the next one.
    decoder.finish(lines);
    // The new stream begins ten bytes into a line. That tail must be judged as at a first
    // connection, joinedMidLine, not as noise or as the rest of the line cut before.
    for (char c : line.substr(10) + line) decoder.add(static_cast<uint8_t>(c), 2, lines);
    std::vector<Verdict> verdicts;
    for (const Line &l : lines) verdicts.push_back(l.verdict);
    // No second finish() is needed, as the whole line at the end is reported with its last byte.
    EXPECT_EQ(verdicts, (std::vector<Verdict>{Verdict::cut, Verdict::joinedMidLine, Verdict::valid}));
}

// The monitor's own end (its duration, a signal, the end of a capture) leaves a line under way:
// no fault when what came of it is right so far; garbage stays a cut, as it does at the input's end.
TEST(LineDecoder, ALineUnderWayAtTheMonitorsOwnEndWasLeftNotCut)
{
    const std::string line = boardLine("1.19981");
    struct Case {
        const char *name;
        std::string tail;
        bool ownEnd;
        Verdict verdict;
    };
    // The number starts at byte 30, so 33 bytes reach "1.1" and 31 bytes plus "x" make "1x". The
    // last case repeats the 12 bytes of the second with the flag off: the same tail is then a cut.
    const Case cases[] = {
        {"CR alone", line.substr(0, 1), true, Verdict::leftMidLine},
        {"into the label", line.substr(0, 12), true, Verdict::leftMidLine},
        {"into the number", line.substr(0, 33), true, Verdict::leftMidLine},
        {"a wrong byte in the label", line.substr(0, 5) + "Q", true, Verdict::cut},
        {"a letter in the number", line.substr(0, 31) + "x", true, Verdict::cut},
        {"the input's own end", line.substr(0, 12), false, Verdict::cut},
    };
    for (const Case &c : cases) {
        LineDecoder decoder;
        std::vector<Line> lines;
        // A whole line goes first, so that the decoder is in step and the tail counts as a line
        // begun, not as a stream joined midway.
        for (char b : line + c.tail) decoder.add(static_cast<uint8_t>(b), 1.0, lines);
        decoder.finish(lines, c.ownEnd);
        // Stops the test here if the count is wrong, since lines[1] would not exist.
        ASSERT_EQ(lines.size(), 2u) << c.name;
        EXPECT_EQ(lines[1].verdict, c.verdict) << c.name;
        EXPECT_EQ(lines[1].bytes, c.tail) << c.name;
        // Only a cut counts as malformed; a line left under way must not be held against the
        // board.
        EXPECT_EQ(lines[1].malformed(), c.verdict == Verdict::cut) << c.name;
    }
}

}  // namespace
