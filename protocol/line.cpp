/*
 * Cuts a byte stream into pieces and formats finished lines for display. LineFramer::add holds
 * back each CR until the next byte shows whether it begins a line, addData gathers bytes in held_,
 * and flush names the piece from mode_ and hands it out. The mode is joining until the first CR
 * LF, inLine after one, and between once a line is full or cut. Bytes still held at the end of the
 * stream come out only through finish.
 */
#include "protocol/line.h"

#include <cstdio>

#include "protocol/hex.h"

namespace protocol {

std::string displayLine(const DistanceLine &line)
{
    char time[32];
    std::snprintf(time, sizeof time, "%8.3f s ", line.seconds);
    std::string out = time;
    const size_t first = line.bytes.compare(0, 2, "\r\n") == 0 ? 2 : 0;
    for (size_t i = first; i < line.bytes.size(); ++i) {
        if (line.bytes[i] == '\0') out += "\xC2\xB7";
        else out += escapedText(std::string_view(&line.bytes[i], 1));
    }
    return out;
}

std::string numberField(const DistanceLine &line)
{
    // The size test keeps the subtraction from wrapping on a short line, which is returned whole;
    // 37 bytes give the text from offset 30.
    return line.bytes.size() >= kNumberChars ? line.bytes.substr(line.bytes.size() - kNumberChars) : line.bytes;
}

void LineFramer::add(uint8_t value, double seconds, std::vector<LinePiece> &out)
{
    const uint64_t position = next_++;
    if (pendingCr_) {
        pendingCr_ = false;
        if (value == kLf) {
            // Flush before changing the mode: the bytes held so far are named by the mode they
            // arrived in.
            flush(out);
            mode_ = Mode::inLine;
            addData(kCr, crPosition_, crSeconds_, out);
            addData(kLf, position, seconds, out);
            return;
        }
        // The held CR was data and goes in ahead of this byte. In CR CR LF the first CR lands here
        // and the second is held in turn, so it still starts a line.
        addData(kCr, crPosition_, crSeconds_, out);
    }
    if (value == kCr) {
        pendingCr_ = true;
        crPosition_ = position;
        crSeconds_ = seconds;
        return;
    }
    addData(value, position, seconds, out);
}

void LineFramer::addData(uint8_t value, uint64_t position, double seconds, std::vector<LinePiece> &out)
{
    if (held_.bytes.empty()) held_.first = position;
    held_.bytes.push_back(static_cast<char>(value));
    held_.last = position;
    held_.seconds = seconds;
    if (held_.bytes.size() < kLineBytes) return;
    // A line is complete; a lead that long was no line's tail; stray bytes go out a line's worth at a time.
    if (mode_ == Mode::joining) mode_ = Mode::between;
    flush(out);
    mode_ = Mode::between;
}

void LineFramer::resolveCr(std::vector<LinePiece> &out)
{
    if (!pendingCr_) return;
    pendingCr_ = false;
    addData(kCr, crPosition_, crSeconds_, out);
}

void LineFramer::flush(std::vector<LinePiece> &out)
{
    if (held_.bytes.empty()) return;
    switch (mode_) {
    case Mode::inLine:
        // addData flushes as soon as 37 bytes are held, so anything shorter here was interrupted.
        held_.kind = held_.bytes.size() == kLineBytes ? LinePiece::Kind::line : LinePiece::Kind::cut;
        break;
    case Mode::joining: held_.kind = LinePiece::Kind::lead; break;
    case Mode::between: held_.kind = LinePiece::Kind::stray; break;
    }
    out.push_back(std::move(held_));
    held_ = LinePiece{};
    if (mode_ == Mode::joining) mode_ = Mode::between;
}

void LineFramer::breakLine(std::vector<LinePiece> &out)
{
    // The held CR goes first: as a 37th byte it completes the line, leaving nothing to cut. Lead
    // or stray bytes stay held through a break.
    resolveCr(out);
    if (mode_ != Mode::inLine) return;
    flush(out);
    mode_ = Mode::between;
}

void LineFramer::finish(std::vector<LinePiece> &out)
{
    resolveCr(out);
    if (mode_ == Mode::joining) mode_ = Mode::between;  // no line followed: nothing was joined
    flush(out);
    // next_ is not reset, so stream positions run on after a finish.
    mode_ = Mode::joining;
}

}  // namespace protocol
