/*
 * Holds a logic capture against the firmware's expected traffic and turns the result into a Report
 * of named checks. The channels are settled first, by name or by the shape of their activity; then
 * the link's mode and rates are measured, the SPI words and UART characters decoded, the words
 * framed, and frames and text lines grouped into measuring passes. Timing, replies and displayed
 * distances are judged on those passes. The steps share the Report and the Checker's members, and
 * each one reads what earlier ones left there, so their order in run() matters. Findings made
 * before their check exists wait in lists and are moved into it later.
 */
#include "check/checks.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "protocol/counted.h"
#include "protocol/expected.h"
#include "protocol/hex.h"
#include "protocol/line.h"
#include "protocol/link.h"
#include "protocol/timing.h"

namespace check {

const char *verdictText(Verdict v)
{
    switch (v) {
    case Verdict::pass: return "PASS";
    case Verdict::fail: return "FAIL";
    case Verdict::absent: return "not in capture";
    }
    // Reached for a value outside the enumerators; the switch has no default, so the compiler can
    // point out an enumerator added without a text.
    return "?";
}

// The role is used as an index without a test, so it must lie in 0 to kRoles - 1, and the texts
// must stay in the order of the role numbers. The same holds for roleOption().
const char *roleName(int role)
{
    static const char *const names[kRoles] = {"clock", "controller-out", "controller-in", "UART TX"};
    return names[role];
}

const char *roleOption(int role)
{
    static const char *const options[kRoles] = {"--clk", "--mosi", "--miso", "--tx"};
    return options[role];
}

// Keeps running figures without storing the values. The first value sets min and max, because
// their initial contents mean nothing while count is 0. Adding 4 after a single 2 gives a mean of
// (2 * 1 + 4) / 2 = 3.
void Measure::add(double v)
{
    min = count ? std::min(min, v) : v;
    max = count ? std::max(max, v) : v;
    mean = (mean * static_cast<double>(count) + v) / static_cast<double>(count + 1);
    // Raised last: the three lines above need the number of values before this one.
    ++count;
}

// A check whose subject is not in the capture does not count against the report, so a capture that
// shows little can still hold; so does a report without checks.
bool Report::holds() const
{
    for (const CheckResult &c : checks)
        if (c.verdict == Verdict::fail) return false;
    return true;
}

// The pointer leads into the report's own vector and is good until that vector changes. Null when
// no check has this id.
const CheckResult *Report::find(const std::string &id) const
{
    for (const CheckResult &c : checks)
        if (c.id == id) return &c;
    return nullptr;
}

namespace {

constexpr double kCpuHz = protocol::kCpuHz;
constexpr uint64_t kByteGap = protocol::kByteGapCycles;

constexpr double kRateTolerance = protocol::kRateTolerance;      // link bit rates
constexpr double kTimingTolerance = protocol::kTimingTolerance;  // measuring wait and pass period
constexpr double kRatePercent = kRateTolerance * 100;
constexpr double kTimingPercent = kTimingTolerance * 100;
// Words whose starts lie further apart than this belong to different operations. Framing, the
// search for fillers, the group cut by the capture's start and the gap check all divide the words
// by it.
constexpr double kWordGroupGap = 1e-3;     // paced bytes of one operation are 21 us apart
constexpr int kEdgesPerWord = 16;          // 8 clock periods

// printf-style, its arguments checked against the format by the compiler.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond the buffer is cut at 511 characters, not overrun, which can shorten a message that
// quotes a long frame in hex.
std::string format(const char *fmt, ...)  // NOLINT(cert-dcl50-cpp)
{
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);  // NOLINT(clang-analyzer-valist.Uninitialized): started above
    va_end(args);
    return buf;
}

using protocol::counted;
using protocol::hexBytes;

// --- Lines by their activity ---------------------------------------------------------------

struct Burst {
    // Both ends are inclusive, so a burst holds last - first + 1 edges.
    size_t first = 0, last = 0;  // edge indexes
};

// What the edges of one channel say about it. With fewer than two edges there is no interval to
// judge: bursts stays empty, the figures stay 0 and both flags stay false.
struct LineShape {
    std::vector<uint64_t> edges;
    std::vector<Burst> bursts;  // groups of edges closer than the burst gap
    double medianInterval = 0;  // seconds, between edges inside bursts
    double minInterval = 0;     // seconds, between any two edges
    size_t fullBursts = 0;      // bursts of exactly 16 edges
    // Needs one full burst at least and full bursts making up half of all or more, so bytes cut by
    // the capture's ends or a few disturbed ones do not hide the clock. Of 10 bursts, 5 full ones
    // suffice and 4 do not.
    bool clockLike = false;
    // Decided by the shortest interval of the whole line, so a single pulse under 20 us rules it
    // out. A line that already counts as a clock is not considered.
    bool uartLike = false;
};

// Takes two passes over the edges: the shortest interval must be known before the burst gap can be
// derived from it and the edges grouped.
LineShape shapeOf(const Capture &c, int bit)
{
    LineShape s;
    s.edges = c.edges(bit);
    if (s.edges.size() < 2) return s;
    std::vector<double> inner;
    double minInterval = 1e9;
    for (size_t i = 1; i < s.edges.size(); ++i)
        minInterval = std::min(minInterval, c.seconds(s.edges[i] - s.edges[i - 1]));
    s.minInterval = minInterval;
    // Bursts: a gap of more than 8 times the shortest interval (at least 4 us) ends one.
    const double gap = std::max(4e-6, 8 * minInterval);
    // With a shortest interval of 0.5 us the gap is 4 us, with 2 us it is 16 us. The second pass
    // opens a new burst at the edge that follows a longer pause; pauses themselves are kept out of
    // the median.
    Burst b{0, 0};
    for (size_t i = 1; i < s.edges.size(); ++i) {
        double d = c.seconds(s.edges[i] - s.edges[i - 1]);
        if (d > gap) {
            s.bursts.push_back(b);
            b = Burst{i, i};
        } else {
            b.last = i;
            inner.push_back(d);
        }
    }
    // The last burst has no pause after it to close it, so it is added here.
    s.bursts.push_back(b);
    for (const Burst &x : s.bursts)
        if (x.last - x.first + 1 == kEdgesPerWord) ++s.fullBursts;
    if (!inner.empty()) {
        // Puts only the middle element in its place, which is cheaper than a full sort. For an
        // even count this is the upper of the two middle values: of four, the third smallest.
        std::nth_element(inner.begin(), inner.begin() + static_cast<std::ptrdiff_t>(inner.size() / 2), inner.end());
        s.medianInterval = inner[inner.size() / 2];
    }
    // A clock: bursts of 16 edges, half periods between 0.1 and 5 us.
    s.clockLike = s.fullBursts >= 1 && s.fullBursts * 2 >= s.bursts.size() && s.medianInterval > 0.1e-6 &&
                  s.medianInterval < 5e-6;
    // A UART line: no pulse shorter than 20 us (50 kbaud), none longer apart than a few ms within a character.
    s.uartLike = !s.clockLike && minInterval >= 20e-6 && minInterval <= 2e-3;
    return s;
}

// Edges while a word is being clocked, strictly between a burst's first and last clock edges.
size_t edgesInsideWords(const std::vector<uint64_t> &edges, const LineShape &clock)
{
    // Both lists ascend, so b only moves forward and one walk serves all edges. With clock edges
    // from 100 to 160, a change at 101 counts, while changes at 100 or 160 itself do not.
    size_t inside = 0, b = 0;
    for (uint64_t e : edges) {
        while (b < clock.bursts.size() && clock.edges[clock.bursts[b].last] <= e) ++b;
        if (b < clock.bursts.size() && clock.edges[clock.bursts[b].first] < e) ++inside;
    }
    return inside;
}

// A line that never changes once the clock has first run, though it may have settled as the pins
// came up: it only idles through the transfers, whatever it is wired to.
bool idlesWhileClocked(const LineShape &line, const LineShape &clock)
{
    // The emptiness tests come first because back() and front() need an edge to return. A line
    // that settles on the very sample of the first clock edge still counts as idle.
    return line.edges.empty() || clock.edges.empty() || line.edges.back() <= clock.edges.front();
}

// True when every edge falls in a clock burst widened by the margin on both sides: with a burst
// from 1000 to 1060 and a margin of 10, edges from 990 to 1070 pass. No edges at all also gives
// true, so the caller rules out idle lines itself.
bool insideBursts(const std::vector<uint64_t> &edges, const LineShape &clock, uint64_t marginSamples)
{
    size_t b = 0;
    for (uint64_t e : edges) {
        while (b < clock.bursts.size() && clock.edges[clock.bursts[b].last] + marginSamples < e) ++b;
        // An edge later than the last widened burst has no transfer it could belong to.
        if (b == clock.bursts.size()) return false;
        // The margin is added to e, not taken from the burst's start, because the unsigned
        // difference would wrap for a burst near sample 0.
        if (clock.edges[clock.bursts[b].first] > e + marginSamples) return false;
    }
    return true;
}

// --- Framing ----------------------------------------------------------------------------------

struct Framing {
    std::vector<FrameRecord> frames;
    std::vector<size_t> stray;  // words that are neither in a frame nor a filler
    // Frames with the verdict ok. Comparing this count between two readings of the same words
    // tells which line, or which bit order, is the right one.
    size_t ok = 0;
};

// The controller-out words framed as the chip would frame them, optionally bit-reversed. The
// rest of the paced group after a request the chip takes is the controller clocking its answer,
// not frames.
Framing frameWords(const Capture &c, const std::vector<SpiWord> &words, bool reversed)
{
    // Gives the byte as the parser should see it. When reversed, bit i moves to bit 7 - i, so 0x03
    // becomes 0xC0; the words themselves are left alone.
    auto value = [&](const SpiWord &w) {
        uint8_t v = w.mosi;
        if (!reversed) return v;
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i)
            if (v & (1 << i)) r |= static_cast<uint8_t>(0x80 >> i);
        return r;
    };
    Framing f;
    protocol::FrameParser parser;
    std::vector<bool> inFrame(words.size(), false);
    // The word range of the frame being built. record() reads both through its reference capture,
    // so they must be up to date before it is called.
    size_t firstWord = 0, lastWord = 0;
    auto record = [&](protocol::Frame frame) {
        FrameRecord r;
        r.frame = std::move(frame);
        r.firstWord = firstWord;
        r.lastWord = lastWord;
        r.startSample = words[firstWord].start;
        // An incomplete frame is excused when the capture ended before the byte timeout had run
        // out after its last byte: the missing bytes may have followed later.
        r.cutByEnd = r.frame.verdict == protocol::FrameVerdict::incomplete &&
                     c.seconds(c.samples) - r.frame.lastByteSeconds < protocol::kFrameByteTimeout;
        for (size_t i = firstWord; i <= lastWord; ++i) inFrame[i] = true;
        if (r.frame.verdict == protocol::FrameVerdict::ok) ++f.ok;
        f.frames.push_back(std::move(r));
    };
    bool answering = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const double t = c.seconds(words[i].start);
        // The index i - 1 is valid here, since answering can only be set by an earlier word. The
        // skipped words reach neither the parser nor the frames; they are picked up as fillers
        // below.
        if (answering && c.seconds(words[i].start - words[i - 1].start) <= kWordGroupGap) continue;
        answering = false;
        // A frame that timed out before this word is closed first, while firstWord and lastWord
        // still describe it. Feeding the word first would mix it into the old frame.
        if (std::optional<protocol::Frame> cut = parser.expire(t)) record(std::move(*cut));
        // Read before add(), which changes the parser's state: a word accepted by an idle parser
        // is the first of a new frame.
        const bool starts = parser.idle();
        protocol::Frame ended;
        const protocol::FrameParser::Took took = parser.add(value(words[i]), t, 0, ended);
        if (took == protocol::FrameParser::Took::stray) continue;
        if (starts) firstWord = i;
        lastWord = i;
        if (took != protocol::FrameParser::Took::ended) continue;
        // A request with a bad checksum is not expected to be answered, so the words after it go
        // on through the parser and may begin a frame.
        answering = ended.verdict == protocol::FrameVerdict::ok && protocol::isRequest(ended.code);
        record(std::move(ended));
    }
    // Asks for the timeout at a moment past the end of the capture, so that a frame still open
    // after the last word is recorded instead of being lost.
    if (std::optional<protocol::Frame> cut = parser.expire(c.seconds(c.samples) + 1.0)) record(std::move(*cut));
    // The filler bytes of a request: the paced words right after it that begin no frame.
    std::set<size_t> frameStarts;
    for (const FrameRecord &r : f.frames) frameStarts.insert(r.firstWord);
    std::vector<bool> filler(words.size(), false);
    for (FrameRecord &r : f.frames) {
        // A request with a bad checksum still gets its fillers, since the controller clocks them
        // whether or not the chip accepts it. Without this they would be reported as stray bytes
        // on top of the checksum.
        if (!protocol::isRequest(r.frame.code) || r.frame.verdict == protocol::FrameVerdict::incomplete ||
            r.frame.verdict == protocol::FrameVerdict::badCode)
            continue;
        for (size_t i = r.lastWord + 1; i < words.size(); ++i) {
            // Each gap is measured from the word before, beginning with the request's own last
            // byte, so the run ends at the first pause or at the first word of another frame.
            if (frameStarts.count(i) || c.seconds(words[i].start - words[i - 1].start) > kWordGroupGap) break;
            r.fillers.push_back(i);
            filler[i] = true;
        }
    }
    // Whatever neither loop has claimed is stray; the indexes come out in ascending order.
    for (size_t i = 0; i < words.size(); ++i)
        if (!inFrame[i] && !filler[i]) f.stray.push_back(i);
    return f;
}

// --- Distance lines ---------------------------------------------------------------------------

struct LineSplit {
    std::vector<LineRecord> lines;
    std::vector<size_t> stray;  // characters in no line, after the first line began
};

// Feeds the characters to the framer and sorts the pieces it returns. A piece's first and last are
// used as indexes into chars, so each character must be added exactly once and in order.
LineSplit splitLines(const Capture &c, const std::vector<UartChar> &chars)
{
    LineSplit s;
    // The next paced character is due long before this: a silence this long breaks a line.
    const double charGap = 2.0 * protocol::kCharGapCycles / kCpuHz;
    protocol::LineFramer framer;
    std::vector<protocol::LinePiece> pieces;
    for (size_t i = 0; i < chars.size(); ++i) {
        // The break has to come before the new character is added, or that character would be
        // joined to the line the silence ended.
        if (i > 0 && c.seconds(chars[i].start - chars[i - 1].start) > charGap) framer.breakLine(pieces);
        framer.add(chars[i].value, c.seconds(chars[i].start), pieces);
    }
    framer.finish(pieces);
    for (const protocol::LinePiece &p : pieces) {
        const size_t first = static_cast<size_t>(p.first), last = static_cast<size_t>(p.last);
        if (p.kind == protocol::LinePiece::Kind::line) {
            // A line spans from the start of its first character to the end of its last one.
            s.lines.push_back(LineRecord{p.bytes, chars[first].start, chars[last].end});
            continue;
        }
        if (p.kind == protocol::LinePiece::Kind::lead) continue;  // the end of a line the capture's start cut
        // A piece that reaches the last character is forgiven when the capture stops less than
        // charGap after that character's start, because the next one could still have been on its
        // way.
        const bool cutByEnd = p.kind == protocol::LinePiece::Kind::cut && last + 1 == chars.size() &&
                              c.seconds(c.samples - chars[last].start) < charGap;
        if (cutByEnd) continue;
        for (size_t k = first; k <= last; ++k) s.stray.push_back(k);
    }
    return s;
}

// The number field the firmware shows for a reply: the host's own arithmetic and text, not the
// firmware's routines, so a fault in those cannot agree with itself.
std::string expectedText(const std::vector<uint8_t> &reply)
{
    // A reply too short to hold one of the two bytes counts that byte as 0. A high byte of 0x02
    // and a low byte of 0x40 make 2 * 256 + 64 = 576.
    const unsigned high =
        reply.size() > protocol::kRecordTimeOfFlightHigh ? reply[protocol::kRecordTimeOfFlightHigh] : 0;
    const unsigned low = reply.size() > protocol::kRecordTimeOfFlightLow ? reply[protocol::kRecordTimeOfFlightLow] : 0;
    return protocol::distanceText(high * 256 + low);
}

// --- The checker ------------------------------------------------------------------------------

class Checker {
public:
    // Keeps references only, so the capture, the options and the report must outlive the checker.
    Checker(const Capture &c, const CheckOptions &o, Report &r) : c_(c), o_(o), r_(r) {}
    void run();

private:
    // A check starts as passed and stays so unless a deviation or a missing subject changes it.
    // The reference returned is good only as long as the vector does not grow beyond its reserved
    // room.
    CheckResult &check(const std::string &id)
    {
        r_.checks.push_back(CheckResult{id, Verdict::pass, "", {}});
        return r_.checks.back();
    }
    // Any deviation makes the check fail, whatever its verdict was. For that reason the steps set
    // absent only where they have added no deviation.
    void deviate(CheckResult &k, uint64_t sample, const std::string &text)
    {
        k.verdict = Verdict::fail;
        k.deviations.push_back(Deviation{sample, c_.seconds(sample), text});
    }
    // Turns a distance in samples into CPU cycles. At 8 MHz, 8 samples are 1 us and so kCpuHz /
    // 1e6 cycles.
    double cycles(uint64_t samples) const { return static_cast<double>(samples) / c_.samplerate * kCpuHz; }

    void pickChannels();
    void measureLink();
    void frames();
    void passes();
    void timing();
    void answers();
    void endToEnd();

    const Capture &c_;
    const CheckOptions &o_;
    Report &r_;
    // By channel index, for every channel of the capture and not just the picked ones.
    std::vector<LineShape> shapes_;
    // Indexes into r_.words, with those of the group cut by the capture's start left out.
    // strayChars_ holds indexes into r_.chars in the same way.
    std::vector<size_t> strayWords_;
    std::vector<size_t> strayChars_;
    // Swapped pairs found by pickChannels(), kept until run() creates the wiring check.
    std::vector<Deviation> wiring_;
    // Gathered all through passes() and written out at its end, after the start-up check has been
    // filled.
    std::vector<Deviation> orderDeviations_;
    // spiRate_ holds bits per second, one value per whole byte; uartBit_ holds seconds per bit,
    // one value per character. The largest bit time is therefore the lowest baud rate.
    Measure spiRate_, uartBit_;
    size_t clockBursts_ = 0;
    std::vector<Deviation> spiDeviations_, uartDeviations_;
    // First sample from which the SPI is decoded. It moves past a first clock burst that is short
    // because the capture began inside a byte, which would otherwise shift the bits of what
    // follows.
    uint64_t spiFrom_ = 0;
    bool misoStuck_ = false;
    bool misoLevel_ = false;
};

// Settles the channel of each role. The names given are looked up first, then the activity of all
// channels is judged independently of them; comparing the two reveals swapped probes, and roles
// without a name take what the activity found. It throws ChannelError when the clock,
// controller-out or UART line remains unknown, while controller-in may stay without a channel.
void Checker::pickChannels()
{
    shapes_.resize(c_.channels.size());
    bool anyActivity = false;
    for (size_t i = 0; i < c_.channels.size(); ++i) {
        shapes_[i] = shapeOf(c_, static_cast<int>(i));
        anyActivity |= !shapes_[i].edges.empty();
    }
    std::string list;
    for (const std::string &n : c_.channels) list += (list.empty() ? "" : " ") + n;
    for (int role = 0; role < kRoles; ++role) {
        if (o_.names[role].empty()) continue;
        int index = c_.channelIndex(o_.names[role]);
        if (index < 0)
            throw ChannelError(std::string(roleOption(role)) + " " + o_.names[role] + ": no such channel in " +
                               c_.path + " (channels: " + list + ")");
        r_.channels[role] = ChannelPick{index, o_.names[role], true, "named"};
        // Looks at the lower roles only, which still meets each pair once. It must run before any
        // exchange, while the picks are what the user named.
        for (int other = 0; other < role; ++other)
            if (r_.channels[other].named && r_.channels[other].index == index)
                throw ChannelError(std::string(roleOption(other)) + " " + o_.names[other] + " and " + roleOption(role) +
                                   " " + o_.names[role] + " name one channel for two lines");
    }
    // Comes after the names, so a misspelt channel is reported as such even when the capture is
    // silent.
    if (!anyActivity) throw ChannelError(c_.path + ": no activity: no channel changes level in the capture");

    // What the activity says, over every channel.
    int detected[kRoles] = {-1, -1, -1, -1};
    // The strict comparison below keeps the lowest channel index on a tie. The UART line is chosen
    // the same way, by its number of edges.
    size_t best = 0;
    for (size_t i = 0; i < shapes_.size(); ++i)
        if (shapes_[i].clockLike && shapes_[i].fullBursts > best) {
            best = shapes_[i].fullBursts;
            detected[kClock] = static_cast<int>(i);
        }
    best = 0;
    for (size_t i = 0; i < shapes_.size(); ++i)
        if (shapes_[i].uartLike && static_cast<int>(i) != detected[kClock] && shapes_[i].edges.size() > best) {
            best = shapes_[i].edges.size();
            detected[kUartTx] = static_cast<int>(i);
        }
    std::vector<int> data;
    if (detected[kClock] >= 0) {
        const LineShape &clock = shapes_[detected[kClock]];
        // Four half periods plus two samples: a half period of 0.5 us at 8 MHz gives about 18
        // samples. This leaves room for data set up shortly before the first clock edge or
        // released shortly after the last.
        const uint64_t margin = static_cast<uint64_t>(4 * clock.medianInterval * c_.samplerate) + 2;
        for (size_t i = 0; i < shapes_.size(); ++i) {
            if (static_cast<int>(i) == detected[kClock] || static_cast<int>(i) == detected[kUartTx]) continue;
            // Changes only at the clock's bursts, and some once it runs: never a pin that only idles.
            if (!idlesWhileClocked(shapes_[i], clock) && insideBursts(shapes_[i].edges, clock, margin))
                data.push_back(static_cast<int>(i));
        }
    }
    // Of the data lines, controller-out is the one whose bytes frame as commands: one decode of
    // the first few hundred bytes with two candidates tells them apart.
    std::stable_sort(data.begin(), data.end(),
                     [&](int a, int b) { return shapes_[a].edges.size() > shapes_[b].edges.size(); });
    // A single data line is taken for controller-out without a decode, as there is nothing to
    // compare it with. Controller-in then stays unfound unless it is named, and answers() reports
    // that.
    if (data.size() == 1) detected[kControllerOut] = data[0];
    // Only the two busiest lines are compared; any further one is left out.
    if (data.size() >= 2) {
        const LineShape &clock = shapes_[detected[kClock]];
        DecodeSetup setup;
        setup.clk = detected[kClock];
        setup.mosi = data[0];
        setup.miso = data[1];
        // The level just before the first clock edge is taken as the rest level. Sample 0 is not
        // counted as an edge, so the subtraction cannot wrap.
        setup.cpol = c_.levelAt(detected[kClock], clock.edges[0] - 1) ? 1 : 0;
        // Ends one sample past the 400th burst, or past the last one when there are fewer, which
        // bounds the cost on a long capture.
        setup.until = clock.edges[clock.bursts[std::min<size_t>(clock.bursts.size(), 400) - 1].last] + 1;
        Decoded dec = decode(c_, setup);
        // A copy with controller-in put in the place of controller-out, so that frameWords(),
        // which reads only mosi, can judge the second line from the same decode.
        std::vector<SpiWord> other = dec.words;
        for (SpiWord &w : other) w.mosi = w.miso;
        // Takes the better of the two bit orders, so a capture sent most significant bit first
        // still shows which line carries the commands.
        auto score = [&](const std::vector<SpiWord> &words) {
            return std::max(frameWords(c_, words, false).ok, frameWords(c_, words, true).ok);
        };
        // On a tie, also when neither line frames at all, the line with more edges remains
        // controller-out.
        const bool second = score(other) > score(dec.words);
        detected[kControllerOut] = data[second ? 1 : 0];
        detected[kControllerIn] = data[second ? 0 : 1];
    }

    // Named lines that the activity shows in each other's place are a swapped pair.
    std::map<int, int> namedRoleOf;
    for (int role = 0; role < kRoles; ++role)
        if (r_.channels[role].named) namedRoleOf[r_.channels[role].index] = role;
    // The exchange is written to a copy because the loop compares roles with each other. If the
    // first half of a swap changed r_.channels directly, the second half would no longer find its
    // partner.
    ChannelPick picked[kRoles];
    for (int role = 0; role < kRoles; ++role) picked[role] = r_.channels[role];
    for (int role = 0; role < kRoles; ++role) {
        if (!r_.channels[role].named || detected[role] < 0 || detected[role] == r_.channels[role].index) continue;
        auto other = namedRoleOf.find(detected[role]);
        if (other == namedRoleOf.end()) continue;
        const int otherRole = other->second;
        // Both lines must be found in each other's place. With --clk D0 and --mosi D1, this needs
        // the clock detected on D1 and controller-out on D0; a disagreement on one side only
        // leaves the names as given.
        if (detected[otherRole] != r_.channels[role].index) continue;
        // Both roles of a pair come through here, and the lower one writes the message, so that it
        // appears once.
        if (role < otherRole) {
            wiring_.push_back(
                Deviation{0, 0,
                          format("%s %s and %s %s are swapped: %s carries the %s, %s the %s; checked with "
                                 "them exchanged",
                                 roleOption(role), r_.channels[role].name.c_str(), roleOption(otherRole),
                                 r_.channels[otherRole].name.c_str(), r_.channels[otherRole].name.c_str(),
                                 roleName(role), r_.channels[role].name.c_str(), roleName(otherRole))});
        }
        picked[role] = ChannelPick{detected[role], c_.channels[detected[role]], true, "named, exchanged"};
    }
    for (int role = 0; role < kRoles; ++role) r_.channels[role] = picked[role];

    // The rest by activity.
    std::set<int> taken;
    // A channel the user has named for one role is not handed to another one, even if its activity
    // looks right for that role.
    for (int role = 0; role < kRoles; ++role)
        if (r_.channels[role].index >= 0) taken.insert(r_.channels[role].index);
    for (int role = 0; role < kRoles; ++role) {
        ChannelPick &p = r_.channels[role];
        if (p.index >= 0 || detected[role] < 0 || taken.count(detected[role])) continue;
        p.index = detected[role];
        p.name = c_.channels[p.index];
        const LineShape &s = shapes_[p.index];
        switch (role) {
        case kClock:
            p.how = format("found by activity: %s of 16 edges, half period %.3f us",
                           counted(s.fullBursts, "burst", "bursts").c_str(), s.medianInterval * 1e6);
            break;
        case kControllerOut: p.how = "found by activity: changes with the clock, carries the command frames"; break;
        case kControllerIn: p.how = "found by activity: changes with the clock, not the command frames"; break;
        case kUartTx: p.how = format("found by activity: shortest pulse %.1f us", s.minInterval * 1e6); break;
        }
        taken.insert(p.index);
    }
    // Tested before the general message, since a low sample rate explains the missing clock
    // better. The limit is four samples per bit: a 1 Mbit/s clock would need 4 MHz.
    if (r_.channels[kClock].index < 0 && c_.samplerate < 4.0 * protocol::kSpiBitRate)
        throw ChannelError(c_.path + ": sampled at " + format("%.6g MHz", c_.samplerate / 1e6) +
                           format(", too slow for the %g Mbit/s SPI clock: record at %g MHz or more",
                                  protocol::kSpiBitRate / 1e6, 4.0 * protocol::kSpiBitRate / 1e6));
    if (r_.channels[kClock].index < 0)
        throw ChannelError(
            c_.path + ": no SPI clock found by activity (a line toggling in bursts of 16 edges); name it with --clk");
    if (r_.channels[kControllerOut].index < 0)
        throw ChannelError(c_.path +
                           ": no controller-out line found by activity (changing with the clock); name it with --mosi");
    if (r_.channels[kUartTx].index < 0)
        throw ChannelError(c_.path + ": no UART line found by activity (pulses of whole bit times); name it with --tx");
    // Not an error: a chip that does not answer leaves its line still. The index stays negative,
    // and the later steps test for that before they use it.
    if (r_.channels[kControllerIn].index < 0)
        r_.channels[kControllerIn].how = "not found: no other line changes while the clock runs";
}

// Derives clock polarity, phase, bit rate and baud rate from the edges alone, before anything is
// decoded, because frames() needs them to set up the decoder. What looks wrong is kept for the
// link checks that run() builds at the end.
void Checker::measureLink()
{
    const int clk = r_.channels[kClock].index;
    const int mosi = r_.channels[kControllerOut].index;
    const LineShape &clock = shapes_[clk];
    // Clock rest level between bursts and the bit rate of each whole word.
    size_t high = 0, low = 0;
    for (size_t b = 0; b < clock.bursts.size(); ++b) {
        const Burst &x = clock.bursts[b];
        const uint64_t first = clock.edges[x.first], last = clock.edges[x.last];
        (c_.levelAt(clk, first - 1) ? high : low)++;
        const size_t n = x.last - x.first + 1;
        const bool atStart = b == 0, atEnd = b + 1 == clock.bursts.size();
        if (n != kEdgesPerWord) {
            // A short first burst is the rest of a byte the capture began in, so decoding starts
            // after its last edge.
            if (b == 0 && n < kEdgesPerWord) spiFrom_ = last + 1;
            // A short burst at either end is the capture's doing and not a fault. One with too
            // many edges is reported anywhere, and a short one in between as well.
            if (!(atStart && n < kEdgesPerWord) && !(atEnd && n < kEdgesPerWord))
                spiDeviations_.push_back(Deviation{
                    first, c_.seconds(first),
                    format("clock burst of %s, not the 16 of one byte", counted(n, "edge", "edges").c_str())});
            continue;
        }
        ++clockBursts_;
        // Sixteen edges enclose 15 half periods, which is 7.5 bit times. A burst lasting 7.5 us
        // from first to last edge thus means 1 Mbit/s.
        spiRate_.add((kEdgesPerWord - 1) / 2.0 / c_.seconds(last - first));
    }
    // Decided by majority over the bursts, so one that begins in the middle of a byte, and shows
    // the wrong level before it, is outvoted. A tie counts as idle high.
    r_.cpol = high >= low ? 1 : 0;
    // Phase: controller-out changes at the clock's rest level (phase 0) or at its active level (phase 1).
    size_t atRest = 0, atActive = 0;
    std::vector<uint64_t> dataEdges = c_.edges(mosi);
    size_t b = 0;
    for (uint64_t e : dataEdges) {
        while (b < clock.bursts.size() && clock.edges[clock.bursts[b].last] < e) ++b;
        if (b == clock.bursts.size()) break;
        // Changes up to the first clock edge, or between bytes, happen while the clock rests
        // whatever the phase is. Counting them would favour phase 0.
        if (e <= clock.edges[clock.bursts[b].first]) continue;
        (c_.levelAt(clk, e) == (r_.cpol == 1) ? atRest : atActive)++;
    }
    // Without any usable change the phase is taken as 0.
    r_.cpha = atActive > atRest ? 1 : 0;
    r_.spiBitRate = spiRate_.mean;

    // UART: bit time from the edges of each character, in whole bits from its start edge.
    const int tx = r_.channels[kUartTx].index;
    const LineShape &uart = shapes_[tx];
    if (!uart.edges.empty()) {
        // A first estimate of one bit time, good enough to tell how many whole bits lie between
        // two edges.
        const double t0 = uart.minInterval;
        size_t idleHigh = 0, idleLow = 0;
        size_t i = 0;
        while (i < uart.edges.size()) {
            const uint64_t start = uart.edges[i];
            // The level before a character's first edge is the idle level. Each group votes once,
            // and the majority decides below.
            const bool idleLevel = c_.levelAt(tx, start - 1);
            (idleLevel ? idleHigh : idleLow)++;
            double sumDt = 0, sumK = 0;
            size_t j = i + 1;
            // An 8N1 character lasts 10 bit times and its own last edge comes at 9 at the latest,
            // so the window holds all its edges. The first edge beyond it opens the next group.
            for (; j < uart.edges.size() && c_.seconds(uart.edges[j] - start) < 10.5 * t0; ++j) {
                const double dt = c_.seconds(uart.edges[j] - start);
                sumDt += dt;
                // Rounds to whole bits so that the sums can be divided. With t0 at 100 us and
                // edges at 100, 302 and 906 us, the bits are 1, 3 and 9, and the bit time is 1308
                // / 13 = 100.6 us. Late edges weigh more, which reduces the effect of the sample
                // grid.
                sumK += std::round(dt / t0);
            }
            // Only groups followed by another edge are used, so a last character that the capture
            // may have cut does not enter the mean.
            if (sumK > 0 && j < uart.edges.size()) uartBit_.add(sumDt / sumK);
            i = j;
        }
        if (idleLow > idleHigh)
            uartDeviations_.push_back(
                Deviation{uart.edges[0], c_.seconds(uart.edges[0]), "UART TX idles low, not high"});
    }
    // With no character measured, the nominal rate serves, and the decoder still has something to
    // work with.
    r_.uartBaud = uartBit_.count ? 1.0 / uartBit_.mean : protocol::kUartBaud;
}

// Decodes both links with the settings from measureLink(), frames the controller-out bytes and
// fills the frames check. It leaves words, characters and frames in the report for the steps that
// follow.
void Checker::frames()
{
    const int miso = r_.channels[kControllerIn].index;
    DecodeSetup setup;
    setup.clk = r_.channels[kClock].index;
    setup.mosi = r_.channels[kControllerOut].index;
    setup.miso = miso;
    setup.tx = r_.channels[kUartTx].index;
    setup.cpol = r_.cpol;
    setup.cpha = r_.cpha;
    setup.baud = r_.uartBaud;
    setup.spiFrom = spiFrom_;
    Decoded d = decode(c_, setup);
    r_.words = std::move(d.words);
    r_.chars = std::move(d.chars);
    // A controller-in that never changes while the clock runs has no chip behind it.
    if (miso >= 0) {
        if (edgesInsideWords(shapes_[miso].edges, shapes_[r_.channels[kClock].index]) == 0) {
            misoStuck_ = true;
            // Taken at the last byte's start, when a line that moved as the pins came up has long
            // settled; sample 0 serves when there are no bytes.
            misoLevel_ = c_.levelAt(miso, r_.words.empty() ? 0 : r_.words.back().start);
        }
    }

    // The first group of paced words may have begun before the capture (it starts right at the
    // capture's start, or with something other than a sync byte, as no operation does): what it
    // holds short of a whole frame is not a fault.
    size_t cutGroupEnd = 0;
    if (!r_.words.empty() &&
        (c_.seconds(r_.words[0].start) < kWordGroupGap || r_.words[0].mosi != protocol::kSyncByte)) {
        // Becomes the index just past the first group of paced words. It stays 0 when that group
        // is whole, and then none of the exemptions below apply.
        cutGroupEnd = 1;
        while (cutGroupEnd < r_.words.size() &&
               c_.seconds(r_.words[cutGroupEnd].start - r_.words[cutGroupEnd - 1].start) <= kWordGroupGap)
            ++cutGroupEnd;
    }
    Framing lsb = frameWords(c_, r_.words, false);
    // The other bit order is tried only when not one frame is ok as read, and adopted only when it
    // yields one. Otherwise the first reading stands and its faults are reported.
    if (lsb.ok == 0 && !r_.words.empty()) {
        Framing msb = frameWords(c_, r_.words, true);
        if (msb.ok > 0) {
            r_.lsbFirst = false;
            spiDeviations_.push_back(Deviation{r_.words[0].start, c_.seconds(r_.words[0].start),
                                               "bytes are sent most significant bit first; checked reversed"});
            auto reverse = [](uint8_t v) {
                uint8_t out = 0;
                for (int i = 0; i < 8; ++i)
                    if (v & (1 << i)) out |= static_cast<uint8_t>(0x80 >> i);
                return out;
            };
            // The stored bytes are turned as well, since fillers, replies and messages are later
            // read straight from them. The frames found in the reversed reading then replace the
            // first ones.
            for (SpiWord &w : r_.words) {
                w.mosi = reverse(w.mosi);
                w.miso = reverse(w.miso);
            }
            lsb = std::move(msb);
        }
    }
    // Frames of the cut group that are not ok are marked and removed before the check sees them; a
    // whole frame in that group is kept.
    for (FrameRecord &f : lsb.frames)
        if (f.firstWord < cutGroupEnd && f.frame.verdict != protocol::FrameVerdict::ok) f.cutByStart = true;
    lsb.frames.erase(
        std::remove_if(lsb.frames.begin(), lsb.frames.end(), [](const FrameRecord &f) { return f.cutByStart; }),
        lsb.frames.end());
    r_.frames = std::move(lsb.frames);
    // Stray bytes of the cut group are dropped here for the same reason.
    for (size_t w : lsb.stray)
        if (w >= cutGroupEnd) strayWords_.push_back(w);

    CheckResult &k = check("frames");
    size_t ok = 0;
    for (const FrameRecord &f : r_.frames) {
        const protocol::Frame &cf = f.frame;
        const char *name = protocol::codeName(cf.code);
        switch (cf.verdict) {
        case protocol::FrameVerdict::ok: ++ok; break;
        case protocol::FrameVerdict::badChecksum:
            deviate(k, f.startSample,
                    format("%s frame: checksum %02X, the chip expects %02X (frame %s)", name, cf.checksum,
                           cf.expectedChecksum, hexBytes(cf.bytes()).c_str()));
            break;
        case protocol::FrameVerdict::badCode:
            deviate(k, f.startSample, format("unknown command byte %02X after a sync byte", cf.code));
            break;
        case protocol::FrameVerdict::incomplete:
            // A frame cut by the end is neither ok nor a deviation, so the summary may show fewer
            // ok frames than frames in a check that passes. The 2 in the message stands for the
            // sync and command bytes in front of the payload.
            if (!f.cutByEnd)
                deviate(k, f.startSample,
                        format("%s frame stopped after %zu of its %d bytes", name, cf.payload.size() + 2,
                               protocol::frameLength(cf.code)));
            break;
        }
    }
    for (size_t w : strayWords_) deviate(k, r_.words[w].start, format("byte %02X outside any frame", r_.words[w].mosi));
    k.summary =
        format("%s parsed as the chip parses them, %zu ok", counted(r_.frames.size(), "frame", "frames").c_str(), ok);
}

// Sorts frames and text lines into one sequence by time and walks it, opening a pass at each
// burst-and-listen and hanging the request and the line on it. Afterwards it collects each
// request's reply and fills the two order checks.
void Checker::passes()
{
    LineSplit split = splitLines(c_, r_.chars);
    r_.lines = std::move(split.lines);
    strayChars_ = std::move(split.stray);

    // Events in capture order: frames and lines.
    struct Event {
        uint64_t sample;
        bool isFrame;
        size_t index;
    };
    std::vector<Event> events;
    for (size_t i = 0; i < r_.frames.size(); ++i) events.push_back({r_.frames[i].startSample, true, i});
    for (size_t i = 0; i < r_.lines.size(); ++i) events.push_back({r_.lines[i].startSample, false, i});
    // The sort is stable and the frames were added first, so a frame comes before a line that
    // starts on the same sample.
    std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) { return a.sample < b.sample; });

    std::vector<size_t> startup;
    // Points to the newest pass. newPass() sets it again after every push_back, because growing
    // the vector may move the passes.
    PassRecord *current = nullptr;
    auto order = [&](uint64_t sample, const std::string &text) {
        orderDeviations_.push_back(Deviation{sample, c_.seconds(sample), text});
    };
    auto newPass = [&](uint64_t sample) {
        r_.passes.push_back(PassRecord{});
        current = &r_.passes.back();
        current->number = static_cast<int>(r_.passes.size());
        current->startSample = sample;
    };
    for (const Event &e : events) {
        if (!e.isFrame) {
            if (!current) {
                newPass(e.sample);  // the capture began after this pass's request
            } else if (!current->request && current->command) {
                // Reported, but the line is still kept as the one of this pass.
                order(e.sample, "distance line before the pass's result request");
            } else if (current->line) {
                // The first line stays the pass's own.
                order(e.sample, "a second distance line in one pass");
                continue;
            }
            current->line = e.index;
            continue;
        }
        const FrameRecord &f = r_.frames[e.index];
        const uint8_t code = f.frame.code;
        const char *name = protocol::codeName(code);
        // Already reported by the frames check, and with an unknown code it has no place in the
        // order.
        if (f.frame.verdict == protocol::FrameVerdict::badCode) continue;
        // Before the first pass these writes are the start-up; once any pass exists they are out
        // of place.
        if (code == protocol::THRBW || code == protocol::EEBW) {
            if (r_.passes.empty()) startup.push_back(e.index);
            else order(e.sample, format("%s bulk write inside the measuring loop", name));
            continue;
        }
        if (code == protocol::P1BL) {
            if (current && !current->line && current->command)
                order(current->startSample, "pass without its distance line");
            if (current && current->command && !current->request)
                order(current->startSample, "pass without its result request");
            newPass(e.sample);
            current->command = e.index;
            // A frame stopped early may have no payload to look at, since broken frames keep their
            // place in the pass too.
            if (!f.frame.payload.empty() && f.frame.payload[0] != protocol::kLoopObjects)
                order(e.sample,
                      format("burst-and-listen for %s, not %d",
                             counted(f.frame.payload[0], "object", "objects").c_str(), protocol::kLoopObjects));
            continue;
        }
        if (code == protocol::UMR) {
            // The capture began between a command and its request. The pass opened here has no
            // command, and timing() therefore leaves it out.
            if (!current) newPass(e.sample);
            if (current->request) {
                order(e.sample, "a second result request in one pass");
                continue;
            }
            if (current->line) order(e.sample, "result request after the pass's distance line");
            current->request = e.index;
            continue;
        }
        order(e.sample, format("%s frame in the measuring loop", name));
    }
    // The last pass may be cut by the end of the capture; any earlier pass must be whole.
    for (size_t i = 0; i + 1 < r_.passes.size(); ++i) {
        const PassRecord &p = r_.passes[i];
        if (p.command && !p.request) order(p.startSample, "pass without its result request");
        if (p.command && !p.line) order(p.startSample, "pass without its distance line");
    }
    for (size_t ch : strayChars_)
        order(r_.chars[ch].start,
              format("UART character %s outside a distance line",
                     protocol::escapedText(std::string(1, static_cast<char>(r_.chars[ch].value))).c_str()));

    // Fillers of each request and the reply they clocked in.
    for (PassRecord &p : r_.passes) {
        if (!p.request) continue;
        const FrameRecord &f = r_.frames[*p.request];
        // When the command was not captured, the loop's usual number of objects is assumed.
        size_t objects = protocol::kLoopObjects;
        if (p.command && !r_.frames[*p.command].frame.payload.empty()) objects = r_.frames[*p.command].frame.payload[0];
        // Four bytes per object and the closing byte: 5 for one object, 33 for eight.
        const size_t want = 4 * objects + 1;
        for (size_t w : f.fillers) {
            // Without a controller-in line the reply stays empty, though the fillers themselves
            // are still checked.
            if (r_.channels[kControllerIn].index >= 0) p.reply.push_back(r_.words[w].miso);
            if (r_.words[w].mosi != protocol::kFillerByte)
                order(r_.words[w].start, format("filler byte %02X, not %02X", r_.words[w].mosi, protocol::kFillerByte));
        }
        // Exactly the expected number counts as whole, so answers() and endToEnd() can read the
        // bytes by position.
        p.replyComplete = r_.channels[kControllerIn].index >= 0 && f.fillers.size() == want;
        // When the last filler seen began within the final millisecond, the others may have
        // followed after the end.
        const bool cut =
            !f.fillers.empty() && c_.seconds(c_.samples - r_.words[f.fillers.back()].start) < kWordGroupGap;
        if (f.fillers.size() != want && !cut)
            order(f.startSample, format("result request read with %s, not %zu",
                                        counted(f.fillers.size(), "filler byte", "filler bytes").c_str(), want));
    }

    // Start-up.
    CheckResult &s = check("order.startup");
    if (startup.empty()) {
        s.verdict = Verdict::absent;
        s.summary = "start-up not in the capture (it begins after the chip was configured)";
    } else {
        r_.startupInCapture = true;
        struct Expect {
            uint8_t code;
            protocol::Bytes frame;
            const char *what;
        };
        // The order of this table is the order in which the frames must be sent.
        const Expect expects[] = {{protocol::THRBW, protocol::thresholdFramePreset1(), "threshold block of preset 1"},
                                  {protocol::EEBW, protocol::eepromFramePreset0(), "EEPROM block of preset 0"}};
        // Moves along with i through the loop's own increment, so a wrong frame also uses up its
        // place and the next one is held against the next entry.
        size_t at = 0;
        // A capture that begins between the two frames holds only the second.
        if (r_.frames[startup[0]].frame.code == protocol::EEBW && startup.size() == 1 &&
            c_.seconds(r_.frames[startup[0]].startSample) < protocol::secondsOf(protocol::kThresholdWriteWaitCycles))
            at = 1;
        // Noted now, because the loop moves on from the value that shows it.
        const bool thresholdCut = at == 1;
        std::string seen;
        for (size_t i = 0; i < startup.size(); ++i, ++at) {
            const FrameRecord &f = r_.frames[startup[i]];
            if (at >= 2) {
                deviate(s, f.startSample, format("extra start-up frame %s", protocol::codeName(f.frame.code)));
                continue;
            }
            const Expect &x = expects[at];
            const std::vector<uint8_t> bytes = f.frame.bytes();
            if (f.frame.code != x.code) {
                deviate(s, f.startSample, format("%s where the %s belongs", protocol::codeName(f.frame.code), x.what));
                continue;
            }
            // Ends as the index of the first differing byte, or as the shorter length when one
            // frame is the beginning of the other. A byte past the end of either is shown as 00 in
            // the message.
            size_t diff = 0;
            while (diff < bytes.size() && diff < x.frame.size() && bytes[diff] == x.frame[diff]) ++diff;
            if (diff < bytes.size() || bytes.size() != x.frame.size()) {
                deviate(s, f.startSample,
                        format("%s differs at frame byte %zu: %02X, expected %02X", x.what, diff,
                               diff < bytes.size() ? bytes[diff] : 0, diff < x.frame.size() ? x.frame[diff] : 0));
                continue;
            }
            seen += format("%s%s at %.6f s", seen.empty() ? "" : ", then ", x.what, c_.seconds(f.startSample));
        }
        // Still below 2 when only the threshold block was seen. The deviation is placed where the
        // measuring loop begins, or at the capture's end when there is no pass.
        if (at < 2)
            deviate(s, r_.passes.empty() ? c_.samples : r_.passes[0].startSample, "EEPROM block of preset 0 missing");
        s.summary = (thresholdCut ? "threshold block not in the capture; " : "") + seen;
    }
    CheckResult &k = check("order.passes");
    for (const Deviation &d : orderDeviations_) deviate(k, d.sample, d.text);
    k.summary = format("%s (%zu whole): burst-and-listen, measuring wait, result request and fillers, line",
                       counted(r_.passes.size(), "pass", "passes").c_str(),
                       static_cast<size_t>(std::count_if(r_.passes.begin(), r_.passes.end(), [](const PassRecord &p) {
                           return p.command && p.request && p.line;
                       })));
}

// Measures three spans from start samples: between paced bytes, from command to request, and from
// pass to pass. The wait and period of each pass are also stored in its record.
void Checker::timing()
{
    // Byte gaps: start to start of paced words.
    CheckResult &g = check("timing.gaps");
    Measure gaps;
    const double resolution = cycles(1);
    for (size_t i = 1; i < r_.words.size(); ++i) {
        const uint64_t d = r_.words[i].start - r_.words[i - 1].start;
        // A longer distance is a pause between operations, not the pacing of bytes.
        if (c_.seconds(d) > kWordGroupGap) continue;
        const double cyc = cycles(d);
        gaps.add(cyc);
        // An edge is known only to the sample, so a shortfall of up to one sample is not held
        // against the sender. At a resolution of 2 cycles, a gap measured 2 cycles under the limit
        // passes and one of 3 cycles under fails.
        if (cyc + resolution < kByteGap)
            deviate(g, r_.words[i - 1].start,
                    format("next byte %.0f cycles after the start of byte %02X, less than the %llu-cycle gap", cyc,
                           r_.words[i - 1].mosi, static_cast<unsigned long long>(kByteGap)));
    }
    g.summary = format(
        "start-to-start of paced bytes: min %.0f, mean %.1f, max %.0f cycles over %s (at least %llu, "
        "resolution %.1f cycles)",
        gaps.min, gaps.mean, gaps.max, counted(gaps.count, "gap", "gaps").c_str(),
        static_cast<unsigned long long>(kByteGap), resolution);
    // The summary above was written from an empty measure, so it is replaced.
    if (gaps.count == 0) {
        g.verdict = Verdict::absent;
        g.summary = "no paced bytes in the capture";
    }

    CheckResult &w = check("timing.wait");
    Measure waits;
    for (PassRecord &p : r_.passes) {
        if (!p.command || !p.request) continue;
        const FrameRecord &cmd = r_.frames[*p.command];
        const FrameRecord &req = r_.frames[*p.request];
        // Runs from the start of the command's last byte to the start of the request. One byte gap
        // is taken off, since that byte's own pacing has to elapse before the wait begins.
        p.waitCycles = cycles(req.startSample - r_.words[cmd.lastWord].start) - static_cast<double>(kByteGap);
        waits.add(p.waitCycles);
        // The deviation is relative: the ratio to the expected value may differ from 1 by the
        // tolerance in either direction.
        if (std::fabs(p.waitCycles / protocol::kMeasuringWaitCycles - 1) > kTimingTolerance)
            deviate(
                w, req.startSample,
                format("measuring wait of %.0f cycles (%.3f ms), expected %llu within %g %%", p.waitCycles,
                       p.waitCycles / kCpuHz * 1e3, static_cast<unsigned long long>(protocol::kMeasuringWaitCycles),
                       kTimingPercent));
    }
    if (waits.count) {
        w.summary = format("%.0f cycles mean (%.0f to %.0f) over %s, expected %llu within %g %%", waits.mean, waits.min,
                           waits.max, counted(waits.count, "pass", "passes").c_str(),
                           static_cast<unsigned long long>(protocol::kMeasuringWaitCycles), kTimingPercent);
    } else {
        w.verdict = Verdict::absent;
        w.summary = "no pass with both its burst-and-listen and its request in the capture";
    }

    CheckResult &t = check("timing.period");
    Measure periods;
    const double want = protocol::kPassSeconds;
    for (size_t i = 0; i + 1 < r_.passes.size(); ++i) {
        PassRecord &p = r_.passes[i];
        const PassRecord &n = r_.passes[i + 1];
        // Both passes must begin with their command. One opened by a request or a line starts at a
        // different point of the cycle, and its distance would not be a period.
        if (!p.command || !n.command) continue;
        p.periodSeconds = c_.seconds(n.startSample - p.startSample);
        periods.add(p.periodSeconds);
        if (std::fabs(p.periodSeconds / want - 1) > kTimingTolerance)
            deviate(t, n.startSample,
                    format("pass period %.6f s, expected %.4f s within %g %%", p.periodSeconds, want, kTimingPercent));
    }
    if (periods.count) {
        t.summary = format("%.6f s mean (%.6f to %.6f) over %s, expected %.4f s within %g %%", periods.mean, periods.min,
                           periods.max, counted(periods.count, "period", "periods").c_str(), want, kTimingPercent);
    } else {
        t.verdict = Verdict::absent;
        t.summary = "fewer than two burst-and-listen frames in the capture";
    }
}

// Judges each whole reply by its content, then the controller-in line as a whole. It also works
// out the text each reply should lead to, which endToEnd() compares with the lines.
void Checker::answers()
{
    CheckResult &k = check("answers");
    size_t replies = 0;
    for (PassRecord &p : r_.passes) {
        if (!p.request || !p.replyComplete) continue;
        ++replies;
        // Filled in ahead of the tests below, as endToEnd() uses it even for a reply that fails
        // one of them.
        p.distanceText = expectedText(p.reply);
        // A line that does not move during any byte is reported once further down, not again for
        // each pass.
        if (misoStuck_ || r_.channels[kControllerIn].index < 0) continue;
        const FrameRecord &req = r_.frames[*p.request];
        // Computed over all bytes but the last, which is the one the chip sent for comparison.
        const uint8_t closing = protocol::closingByte(p.reply.data(), p.reply.size() - 1);
        const uint64_t at = r_.words[req.fillers.front()].start;
        const bool allLow = std::all_of(p.reply.begin(), p.reply.end(), [](uint8_t b) { return b == 0x00; });
        const bool allHigh = std::all_of(p.reply.begin(), p.reply.end(), [](uint8_t b) { return b == 0xFF; });
        // Tested first, so that a line resting at one level is reported as a missing answer and
        // not as a wrong checksum. The test for an empty result comes last and thus applies to
        // zeros with a matching closing byte.
        if (allLow || allHigh)
            deviate(k, at,
                    format("no chip answering this request: controller-in stays %s through the reply (the chip "
                           "rejected the request, was not listening or is not there)",
                           allHigh ? "high" : "low"));
        else if (closing != p.reply.back())
            deviate(k, at,
                    format("reply %s: closing byte %02X, the chip's checksum of the record is %02X",
                           hexBytes(p.reply).c_str(), p.reply.back(), closing));
        else if (std::all_of(p.reply.begin(), p.reply.end() - 1, [](uint8_t b) { return b == 0; }))
            deviate(k, at,
                    "empty result (time of flight 0, width 0, amplitude 0): no echo, or the chip was reset after the "
                    "burst-and-listen and lost its measurement");
    }
    const ChannelPick &miso = r_.channels[kControllerIn];
    uint64_t firstReply = 0;  // where the first answer should have been
    // Finds the place in the capture to attach a finding about the whole line to; it stays at
    // sample 0 if no request was followed by fillers.
    for (const PassRecord &p : r_.passes)
        if (p.request && !r_.frames[*p.request].fillers.empty()) {
            firstReply = r_.words[r_.frames[*p.request].fillers.front()].start;
            break;
        }
    if (miso.index < 0) {
        // The lines that only sit at one level, one of which may be the unanswered controller-in.
        std::string idle;
        size_t listed = 0, more = 0;
        for (size_t i = 0; i < shapes_.size(); ++i) {
            bool taken = false;
            for (const ChannelPick &p : r_.channels) taken |= p.index == static_cast<int>(i);
            if (taken || !idlesWhileClocked(shapes_[i], shapes_[r_.channels[kClock].index])) continue;
            if (listed++ == 8) {
                ++more;
                continue;
            }
            idle += format("%s%s %s", idle.empty() ? "" : ", ", c_.channels[i].c_str(),
                           c_.levelAt(static_cast<int>(i), firstReply) ? "high" : "low");
        }
        if (more) idle += format(" and %zu more", more);
        deviate(k, firstReply,
                "no chip answering: no line besides controller-out changes while the SPI clock runs" +
                    (idle.empty() ? std::string() : " (at one level: " + idle + ")") +
                    "; name the controller-in probe with --miso");
    } else if (misoStuck_) {
        deviate(k, firstReply,
                format("no chip answering: controller-in %s stays %s through the whole capture", miso.name.c_str(),
                       misoLevel_ ? "high" : "low"));
    }
    if (k.verdict == Verdict::pass)
        k.summary = counted(replies, "reply", "replies") + ", each closed by the chip's checksum";
    else if (miso.index < 0) k.summary = "no controller-in line: the replies are not in the capture";
    else k.summary = counted(replies, "reply", "replies");
    // No reply and no deviation means there was nothing to judge, which is not a pass.
    if (replies == 0 && k.verdict == Verdict::pass) {
        k.verdict = Verdict::absent;
        k.summary = "no whole reply in the capture";
    }
}

// Compares the text sent over the UART with what the same pass's reply should produce. It relies
// on passes() for the pairing and on answers() for the expected text.
void Checker::endToEnd()
{
    CheckResult &k = check("end-to-end");
    size_t matched = 0;
    for (const PassRecord &p : r_.passes) {
        // A pass lacking either side is passed over here; order.passes reports what is missing
        // from it.
        if (!p.line || !p.replyComplete) continue;
        const LineRecord &line = r_.lines[*p.line];
        const std::string_view label = protocol::labelField();
        // A line shorter than the label also compares as different.
        if (line.bytes.compare(0, label.size(), label) != 0) {
            size_t at = 0;
            while (at < label.size() && line.bytes[at] == label[at]) ++at;
            deviate(k, line.startSample,
                    format("line label differs at byte %zu: %s", at,
                           protocol::escapedText(line.bytes.substr(0, 30)).c_str()));
            continue;
        }
        // Everything to the end of the line is compared, so an extra character after the number
        // counts as a difference too.
        const std::string digits = line.bytes.substr(protocol::kNumberStart);
        if (digits != p.distanceText) {
            deviate(k, line.startSample,
                    format("line shows %s, the reply %s (time of flight %u us) gives %s",
                           protocol::escapedText(digits).c_str(), hexBytes(p.reply).c_str(),
                           static_cast<unsigned>(p.reply[0] << 8 | p.reply[1]), p.distanceText.c_str()));
            continue;
        }
        ++matched;
    }
    // Passes without a match are looked into only when nothing has failed. The missing
    // controller-in is named first, as it is the reason no reply could be whole.
    if (k.verdict == Verdict::pass) {
        if (r_.channels[kControllerIn].index < 0) {
            k.verdict = Verdict::absent;
            k.summary = "no controller-in line, so no reply to hold the lines to (name it with --miso)";
        } else if (matched == 0) {
            k.verdict = Verdict::absent;
            k.summary = "no pass with both a whole reply and its line in the capture";
        } else {
            k.summary = matched == 1
                            ? "1 line shows the distance the firmware makes of its pass's reply"
                            : format("%zu lines show the distance the firmware makes of their pass's reply", matched);
        }
    }
}

void Checker::run()
{
    r_.checks.reserve(16);  // references to checks stay valid while a check is filled
    pickChannels();
    measureLink();
    frames();
    passes();
    timing();
    answers();
    endToEnd();

    // Channel and link checks first in the report.
    std::vector<CheckResult> tail = std::move(r_.checks);
    // The results were moved away, storage included, so the vector is emptied to a known state and
    // given its room again before new references are taken. Three link checks and the eight kept
    // in tail fit in it.
    r_.checks.clear();
    r_.checks.reserve(16);
    CheckResult &w = check("wiring");
    for (const Deviation &d : wiring_) deviate(w, d.sample, d.text);
    w.summary = "lines as named or found";

    CheckResult &s = check("link.spi");
    for (const Deviation &d : spiDeviations_) deviate(s, d.sample, d.text);
    // The mode number is polarity * 2 + phase: a clock that idles high with data sampled on the
    // second edge is mode 3. Placed at sample 0, as it concerns the whole capture.
    if (r_.cpol != protocol::kSpiClockPolarity || r_.cpha != protocol::kSpiClockPhase)
        deviate(s, 0,
                format("SPI mode %d (clock idles %s, data sampled on the %s edge), expected mode %d",
                       r_.cpol * 2 + r_.cpha, r_.cpol ? "high" : "low", r_.cpha ? "second" : "first",
                       protocol::kSpiClockPolarity * 2 + protocol::kSpiClockPhase));
    // The mean is held to the tolerance, while single bytes that stray from it show only as the
    // range in the summary. Without a whole byte there is no rate to judge.
    if (spiRate_.count && std::fabs(spiRate_.mean / protocol::kSpiBitRate - 1) > kRateTolerance)
        deviate(s, 0,
                format("bit rate %.4f Mbit/s, expected %g Mbit/s within %g %%", spiRate_.mean / 1e6,
                       protocol::kSpiBitRate / 1e6, kRatePercent));
    s.summary = format("mode %d, %s first, %.4f Mbit/s (%.4f to %.4f over %s)", r_.cpol * 2 + r_.cpha,
                       r_.lsbFirst ? "LSB" : "MSB", spiRate_.mean / 1e6, spiRate_.min / 1e6, spiRate_.max / 1e6,
                       counted(clockBursts_, "byte", "bytes").c_str());

    CheckResult &u = check("link.uart");
    for (const Deviation &d : uartDeviations_) deviate(u, d.sample, d.text);
    if (uartBit_.count && std::fabs(r_.uartBaud / protocol::kUartBaud - 1) > kRateTolerance)
        deviate(u, 0, format("%.0f baud, expected %u within %g %%", r_.uartBaud, protocol::kUartBaud, kRatePercent));
    size_t frameErrors = 0;
    for (const UartChar &ch : r_.chars)
        if (ch.frameError) {
            ++frameErrors;
            deviate(u, ch.start, format("character %02X without its stop bit (not 8N1)", ch.value));
        }
    // The range is turned round because a long bit time is a low rate: bit times from 100 to 105
    // us read as 9523.8 to 10000 baud.
    u.summary =
        format("%.1f baud (%.1f to %.1f over %s), 8N1, idle %s", r_.uartBaud, uartBit_.count ? 1 / uartBit_.max : 0.0,
               uartBit_.count ? 1 / uartBit_.min : 0.0, counted(r_.chars.size(), "character", "characters").c_str(),
               uartDeviations_.empty() ? "high" : "low");
    for (CheckResult &c : tail) r_.checks.push_back(std::move(c));
    // Some steps add their deviations by kind and not by time. Sorting puts them in capture order,
    // and those of equal sample keep the order in which they were found.
    for (CheckResult &c : r_.checks)
        std::stable_sort(c.deviations.begin(), c.deviations.end(),
                         [](const Deviation &a, const Deviation &b) { return a.sample < b.sample; });
}

}  // namespace

// Runs every check on one capture. A ChannelError from the choice of channels passes through to
// the caller, and then there is no report.
Report checkCapture(const Capture &capture, const CheckOptions &options)
{
    Report r;
    // The report keeps a pointer to the capture, so the capture must outlive it.
    r.capture = &capture;
    Checker(capture, options, r).run();
    return r;
}

}  // namespace check
