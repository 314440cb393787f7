/*
 * Turns a serial byte stream into lines with verdicts. add() and finish() pass their input to the
 * protocol's framer, which puts finished pieces into pieces_; emit() judges them, appends them to
 * the caller's list and empties pieces_. Pieces framed as lines are checked field by field, the
 * others are judged by their kind and, at the start of a stream, by their content. finish() may
 * then revise the verdict of the last line it appended.
 */
#include "monitor/decoder.h"

#include <cstdio>
#include <cstdlib>

#include "protocol/line.h"

namespace monitor {

namespace {

using protocol::kCr;
using protocol::kLabel;
using protocol::kLabelChars;
using protocol::kLabelStart;
using protocol::kLf;
using protocol::kLineBytes;
using protocol::kNumberChars;
using protocol::kNumberStart;
using protocol::kPadBytes;
using protocol::kPadStart;

// Wants exactly one point with a digit on both sides: "1.74000" passes, while ".174000", "174000."
// and "1.7.400" fail. Signs, spaces and exponents are refused as well.
bool numberFieldOk(const std::string &field)
{
    size_t points = 0, point = 0;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '.') {
            ++points;
            point = i;
        } else if (field[i] < '0' || field[i] > '9') {
            return false;
        }
    }
    return points == 1 && point > 0 && point + 1 < field.size();
}

// True when `bytes` could be the last bytes of a distance line: what a monitor joining mid-line sees
// before the first CR LF. Anything else there is noise.
bool lineTail(const std::string &bytes)
{
    if (bytes.size() >= kLineBytes) return false;
    // Lines the bytes up with the end of a line. Seven bytes of a 37-byte line are compared with
    // positions 30 to 36, the number field. The offset is at least 1, so the CR at position 0
    // needs no test.
    const size_t offset = kLineBytes - bytes.size();
    for (size_t i = 0; i < bytes.size(); ++i) {
        const size_t at = offset + i;
        const char c = bytes[i];
        if (at == 1 && c != kLf) return false;
        if (at >= kLabelStart && at < kPadStart && c != kLabel[at - kLabelStart]) return false;
        if (at >= kPadStart && at < kNumberStart && c != '\0') return false;
        // Only the characters are checked, not the count of points, because the fragment may begin
        // inside the number: "000" is a possible tail.
        if (at >= kNumberStart && c != '.' && (c < '0' || c > '9')) return false;
    }
    return true;
}

// True when `bytes` could be the first bytes of a distance line: what a monitor that stops mid-line
// holds of the line under way.
bool lineHead(const std::string &bytes)
{
    // A full-length piece is no longer a line under way, so it is refused here too.
    if (bytes.size() >= kLineBytes) return false;
    for (size_t at = 0; at < bytes.size(); ++at) {
        const char c = bytes[at];
        if (at == 0 && c != kCr) return false;
        if (at == 1 && c != kLf) return false;
        if (at >= kLabelStart && at < kPadStart && c != kLabel[at - kLabelStart]) return false;
        if (at >= kPadStart && at < kNumberStart && c != '\0') return false;
        if (at >= kNumberStart && c != '.' && (c < '0' || c > '9')) return false;
    }
    return true;
}

}  // namespace

const char *verdictName(Verdict verdict)
{
    switch (verdict) {
    case Verdict::valid: return "valid";
    case Verdict::joinedMidLine: return "joined mid-line";
    case Verdict::leftMidLine: return "left mid-line";
    case Verdict::cut: return "cut";
    case Verdict::badLabel: return "bad label";
    case Verdict::badPadding: return "bad padding";
    case Verdict::badNumber: return "bad number";
    case Verdict::noise: return "noise";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn of one without a name.
    return "?";
}

const char *verdictKey(Verdict verdict)
{
    switch (verdict) {
    case Verdict::valid: return "valid";
    case Verdict::joinedMidLine: return "joined";
    case Verdict::leftMidLine: return "left";
    case Verdict::cut: return "cut";
    case Verdict::badLabel: return "label";
    case Verdict::badPadding: return "padding";
    case Verdict::badNumber: return "number";
    case Verdict::noise: return "noise";
    }
    return "?";
}

bool Line::complete() const
{
    // These are the verdicts checkLine() gives once length and CR LF have passed. A cut piece is
    // left out because its end is not where a line would end.
    return verdict == Verdict::valid || verdict == Verdict::badLabel || verdict == Verdict::badPadding ||
           verdict == Verdict::badNumber;
}

Line checkLine(const std::string &bytes, double seconds)
{
    Line line;
    line.bytes = bytes;
    line.seconds = seconds;
    // The size is tested first, which keeps the indexing here and the field offsets below in
    // range. The first failing field decides: a line with both a wrong label and a wrong number is
    // reported as a bad label.
    if (bytes.size() != kLineBytes || bytes[0] != kCr || bytes[1] != kLf) {
        line.verdict = Verdict::cut;
    } else if (bytes.compare(kLabelStart, kLabelChars, kLabel) != 0) {
        line.verdict = Verdict::badLabel;
    } else if (bytes.compare(kPadStart, kPadBytes, std::string(kPadBytes, '\0')) != 0) {
        // The length is given explicitly because the padding is zero bytes, at which a plain C
        // string would end.
        line.verdict = Verdict::badPadding;
    } else if (!numberFieldOk(bytes.substr(kNumberStart, kNumberChars))) {
        line.verdict = Verdict::badNumber;
    } else {
        line.verdict = Verdict::valid;
        line.number = bytes.substr(kNumberStart, kNumberChars);
        line.distance = std::strtod(line.number.c_str(), nullptr);
    }
    return line;
}

void LineDecoder::add(uint8_t value, double seconds, std::vector<Line> &out)
{
    framer_.add(value, seconds, pieces_);
    emit(out);
}

void LineDecoder::finish(std::vector<Line> &out, bool ownEnd)
{
    framer_.finish(pieces_);
    // Remembers where this call's lines begin, so that a line the caller already had in the list
    // is never relabelled.
    const size_t first = out.size();
    emit(out);
    // A lone CR at the end is stray until an LF follows; as the start of a line it was left too.
    const bool underWay = out.size() > first && (out.back().verdict == Verdict::cut || out.back().bytes == "\r");
    // With ownEnd, a CR LF followed by the first few label characters becomes left mid-line;
    // without it the same bytes stay cut. One wrong byte also keeps the verdict it had.
    if (ownEnd && underWay && lineHead(out.back().bytes)) out.back().verdict = Verdict::leftMidLine;
}

void LineDecoder::emit(std::vector<Line> &out)
{
    for (protocol::LinePiece &piece : pieces_) {
        if (piece.kind == protocol::LinePiece::Kind::line) {
            out.push_back(checkLine(piece.bytes, piece.seconds));
            continue;
        }
        Line line;
        // Moving takes the string only; the kind and time of the piece are still read below.
        line.bytes = std::move(piece.bytes);
        line.seconds = piece.seconds;
        switch (piece.kind) {
        case protocol::LinePiece::Kind::cut: line.verdict = Verdict::cut; break;
        case protocol::LinePiece::Kind::lead:
            // Bytes ahead of the first line are a joined line only if they fit the end of one.
            line.verdict = lineTail(line.bytes) ? Verdict::joinedMidLine : Verdict::noise;
            break;
        default: line.verdict = Verdict::noise; break;
        }
        out.push_back(std::move(line));
    }
    // Without this the next call would report the same pieces again.
    pieces_.clear();
}

}  // namespace monitor
