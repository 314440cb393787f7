#include "monitor/decoder.h"

#include <cstdio>
#include <cstdlib>

#include "monitor/line_format.h"

namespace monitor {

namespace {

constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;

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
    const size_t offset = kLineBytes - bytes.size();
    for (size_t i = 0; i < bytes.size(); ++i) {
        const size_t at = offset + i;
        const char c = bytes[i];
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
    case Verdict::cut: return "cut";
    case Verdict::badLabel: return "bad label";
    case Verdict::badPadding: return "bad padding";
    case Verdict::badNumber: return "bad number";
    case Verdict::noise: return "noise";
    }
    return "?";
}

const char *verdictKey(Verdict verdict)
{
    switch (verdict) {
    case Verdict::valid: return "valid";
    case Verdict::joinedMidLine: return "joined";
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
    return verdict == Verdict::valid || verdict == Verdict::badLabel || verdict == Verdict::badPadding ||
           verdict == Verdict::badNumber;
}

Line checkLine(const std::string &bytes, double seconds)
{
    Line line;
    line.bytes = bytes;
    line.seconds = seconds;
    if (bytes.size() != kLineBytes || bytes[0] != kCr || bytes[1] != kLf) {
        line.verdict = Verdict::cut;
    } else if (bytes.compare(kLabelStart, kLabelChars, kLabel) != 0) {
        line.verdict = Verdict::badLabel;
    } else if (bytes.compare(kPadStart, kPadBytes, std::string(kPadBytes, '\0')) != 0) {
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
    if (pendingCr_) {
        pendingCr_ = false;
        if (value == kLf) {
            flush(out);
            held_ = "\r\n";
            lastSeconds_ = seconds;
            mode_ = Mode::inLine;
            return;
        }
        addData(kCr, crSeconds_, out);  // a lone CR is data of whatever is under way
    }
    if (value == kCr) {
        // Held back one byte: it only starts a line if LF follows. A line's own bytes never hold a CR.
        pendingCr_ = true;
        crSeconds_ = seconds;
        return;
    }
    addData(value, seconds, out);
}

void LineDecoder::addData(uint8_t value, double seconds, std::vector<Line> &out)
{
    held_.push_back(static_cast<char>(value));
    lastSeconds_ = seconds;
    switch (mode_) {
    case Mode::inLine:
        if (held_.size() == kLineBytes) {
            out.push_back(checkLine(held_, seconds));
            held_.clear();
            mode_ = Mode::between;
        }
        break;
    case Mode::joining:
        // The tail of a line is shorter than a line without its CR; anything longer is noise.
        if (held_.size() > kLineBytes - 1) mode_ = Mode::between;
        if (held_.size() == kLineBytes) flush(out);
        break;
    case Mode::between:
        if (held_.size() == kLineBytes) flush(out);  // noise shown as it comes, a line's worth at a time
        break;
    }
}

void LineDecoder::flush(std::vector<Line> &out)
{
    if (held_.empty()) return;
    Line line;
    line.bytes = held_;
    line.seconds = lastSeconds_;
    line.verdict = mode_ == Mode::inLine                       ? Verdict::cut
                   : mode_ == Mode::joining && lineTail(held_) ? Verdict::joinedMidLine
                                                               : Verdict::noise;
    out.push_back(line);
    held_.clear();
    if (mode_ == Mode::joining) mode_ = Mode::between;
}

void LineDecoder::finish(std::vector<Line> &out)
{
    if (pendingCr_) {
        pendingCr_ = false;
        addData(kCr, crSeconds_, out);
    }
    if (mode_ == Mode::joining) mode_ = Mode::between;  // never followed by a line: nothing was joined
    flush(out);
    mode_ = Mode::joining;
}

}  // namespace monitor
