// The distance line as it travels on the UART: its fields, the one framer that finds lines in a
// byte stream, and the line as a serial terminal shows it.
#ifndef PROTOCOL_LINE_H
#define PROTOCOL_LINE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;

// The label field, the first 30 bytes of every line: CR LF, the label, and zero bytes up to its
// width.
constexpr size_t kLabelFieldBytes = 30;
inline constexpr char kLabelField[kLabelFieldBytes] = "\r\n P1 Obj1 Distance (m): ";
constexpr size_t kLabelStart = 2;
constexpr size_t kLabelChars = std::char_traits<char>::length(kLabelField) - kLabelStart;
constexpr std::string_view kLabel(kLabelField + kLabelStart, kLabelChars);  // " P1 Obj1 Distance (m): "
constexpr size_t kPadStart = kLabelStart + kLabelChars;
constexpr size_t kPadBytes = kLabelFieldBytes - kPadStart;
// The number field: the first seven characters of the distance's text.
constexpr size_t kNumberStart = kLabelFieldBytes;
constexpr size_t kNumberChars = 7;
constexpr size_t kLineBytes = kNumberStart + kNumberChars;
static_assert(kPadBytes == 5 && kLineBytes == 37, "23 label characters, five zero bytes, 37 bytes a line");

constexpr std::string_view labelField() { return {kLabelField, kLabelFieldBytes}; }

// The whole line that shows `number` (its first seven characters).
inline std::string lineShowing(std::string_view number)
{
    return std::string(labelField()).append(number.substr(0, kNumberChars));
}

// One line and when its last byte arrived.
struct DistanceLine {
    std::string bytes;  // exactly 37 bytes, CR LF first
    double seconds = 0;
};

// "   1.853 s  P1 Obj1 Distance (m): ·····1.19981": the time, then the line without its CR LF,
// each zero byte shown as a middle dot (U+00B7) and any other control byte as \xNN.
std::string displayLine(const DistanceLine &line);

// The number field of a line: its last seven characters ("1.19981").
std::string numberField(const DistanceLine &line);

// A stretch of a byte stream as the framer cuts it.
struct LinePiece {
    enum class Kind {
        line,   // 37 bytes from a CR LF
        cut,    // from a CR LF, broken off short: by the next CR LF, a break or the end
        lead,   // shorter than a line, before the stream's first CR LF: what a late joiner sees of a line
        stray,  // any other bytes outside a line, at most a line's length a piece
    };
    Kind kind = Kind::stray;
    std::string bytes;
    uint64_t first = 0;  // stream positions of its first and last byte (0: the first byte fed)
    uint64_t last = 0;
    double seconds = 0;  // when its last byte arrived
};

// Cuts a byte stream into distance lines at CR LF. A CR LF always starts a line, breaking off one
// under way (a line's own bytes hold no CR LF); a CR not followed by LF is data. Every byte fed
// ends up in exactly one piece, in stream order.
class LineFramer {
public:
    // One byte that arrived at `seconds`; appends the pieces it ends.
    void add(uint8_t value, double seconds, std::vector<LinePiece> &out);
    // A silence no line has inside it: a line under way is cut, and what follows is stray until
    // the next CR LF.
    void breakLine(std::vector<LinePiece> &out);
    // The stream ended (or the device went away): everything held is given out, and the framer
    // starts afresh, as if joining a stream mid-line.
    void finish(std::vector<LinePiece> &out);
    // Bytes fed so far.
    uint64_t position() const { return next_; }

private:
    enum class Mode { joining, inLine, between };
    void addData(uint8_t value, uint64_t position, double seconds, std::vector<LinePiece> &out);
    void resolveCr(std::vector<LinePiece> &out);
    void flush(std::vector<LinePiece> &out);

    Mode mode_ = Mode::joining;
    LinePiece held_;
    uint64_t next_ = 0;
    bool pendingCr_ = false;  // a CR that starts a line only if LF follows
    uint64_t crPosition_ = 0;
    double crSeconds_ = 0;
};

}  // namespace protocol

#endif
