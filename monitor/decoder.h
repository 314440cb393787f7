// Finds the board's distance lines in a serial byte stream and gives each a verdict. Lines are
// found by their CR LF (the protocol's framer); whatever lies between lines is kept and reported,
// never dropped.
#ifndef MONITOR_DECODER_H
#define MONITOR_DECODER_H

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/line.h"

namespace monitor {

enum class Verdict {
    valid,          // a distance line, checked field by field
    joinedMidLine,  // bytes before the first CR LF that end a line already under way
    leftMidLine,    // the start of a line under way when the run or its input ended
    cut,            // a line broken off by a new CR LF, the end of input or a lost device
    badLabel,       // 37 bytes from a CR LF, but the label differs
    badPadding,     // the label is right, the five zero bytes are not
    badNumber,      // the number field is not seven characters of digits with one point
    noise,          // bytes outside any line
};

// "valid", "joined mid-line", "left mid-line", "cut", "bad label", "bad padding", "bad number", "noise".
const char *verdictName(Verdict verdict);
// The same as one word, for CSV and JSON: "valid", "joined", "left", "cut", "label", "padding", "number",
// "noise".
const char *verdictKey(Verdict verdict);

struct Line {
    Verdict verdict = Verdict::noise;
    std::string bytes;    // exactly as received
    double seconds = 0;   // when its last byte arrived, seconds since the start of the run
    std::string number;   // the seven characters of the number field, valid lines only
    double distance = 0;  // metres, valid lines only

    bool valid() const { return verdict == Verdict::valid; }
    // A fault on the wire: anything but a valid line, or a line the monitor joined or left mid-way.
    bool malformed() const
    {
        return verdict != Verdict::valid && verdict != Verdict::joinedMidLine && verdict != Verdict::leftMidLine;
    }
    // 37 bytes from a CR LF, whether or not their fields are right: its end is a pass's end.
    bool complete() const;
};

// The verdict of 37 bytes that start with CR LF, and the distance when valid.
Line checkLine(const std::string &bytes, double seconds);

class LineDecoder {
public:
    // One byte that arrived at `seconds`; every line or fragment it ends is appended to `out`.
    void add(uint8_t value, double seconds, std::vector<Line> &out);
    // The input ended or the device went away: a line under way is cut, stray bytes are noise.
    // The decoder then starts afresh, as if joining a stream mid-line. `ownEnd`: the run or its
    // input ended (its duration, a signal, the end of a capture or a pipe), not the device, and a
    // line under way that is right so far was left mid-way, not cut.
    void finish(std::vector<Line> &out, bool ownEnd = false);

private:
    void emit(std::vector<Line> &out);

    protocol::LineFramer framer_;
    std::vector<protocol::LinePiece> pieces_;
};

}  // namespace monitor

#endif
