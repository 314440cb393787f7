/*
 * Reads and writes byte captures. The reader's open() looks at the first block: with the magic
 * text in front it parses the head and keeps the first row for next(), otherwise next() hands out
 * bare blocks. Timed rows flow from readBlock() through buffer_ and nextRow() to parseRow(), which
 * carries the last time, the gone state and the end row from row to row to check their order.
 * Errors leave through fail() as exceptions. The writer formats rows in the form parseRow()
 * accepts and reports failure by its return value.
 */
#include "monitor/byte_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/hex.h"
#include "protocol/input_error.h"
#include "protocol/input_file.h"
#include "protocol/numbers.h"

namespace monitor {

namespace {

// Times as --record writes them: no sign, exponent, hex, inf or nan.
constexpr protocol::Notation kTimeNotation = protocol::Notation::fixed;

constexpr size_t kBlock = 65536;
constexpr char kReconnectRow[] = "# reconnect";

// Whatever is neither gone nor back comes out as "end", so callers pass an event's kind, not
// bytes.
const char *eventWord(CaptureChunk::Kind kind)
{
    return kind == CaptureChunk::Kind::gone ? "gone" : kind == CaptureChunk::Kind::back ? "back" : "end";
}

// An event's text on one row: a backslash, a control character and a byte above 0x7e as \xNN.
std::string escaped(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        // The backslash is escaped too, or a text that already holds \x41 would read back as A. A
        // newline becomes \x0a and so cannot split the row.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// The text `escaped` wrote; false for a backslash not followed by x and two hex digits.
bool unescaped(const std::string &text, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        // The second hex digit sits at i + 3, so that index must exist: \x41 at the end of the
        // text passes, \x4 does not.
        if (i + 3 >= text.size() || text[i + 1] != 'x') return false;
        const int hi = protocol::hexDigit(text[i + 2]), lo = protocol::hexDigit(text[i + 3]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own step this moves past all four characters of the escape.
        i += 3;
    }
    return true;
}

// A row of the longest chunk in hex, its time and the space between.
constexpr size_t kMaxRowText = 2 * kMaxCaptureRowBytes + 64;

}  // namespace

ByteCaptureReader::~ByteCaptureReader()
{
    if (file_) std::fclose(file_);
}

void ByteCaptureReader::fail(const std::string &what) const
{
    // Before the first row is counted, and for bare bytes, the message names the path alone; later
    // it reads like "--replay file:3: time goes back".
    throw protocol::InputError("--replay " + path_ + (row_ > 0 ? ":" + std::to_string(row_) : std::string()) + ": " +
                               what);
}

void ByteCaptureReader::readBlock(std::string &into)
{
    char block[kBlock];
    const size_t n = std::fread(block, 1, sizeof block, file_);
    // Tested before the count, so a failed read is reported rather than taken for the end. Only a
    // read of zero bytes sets ended_; a short last block is passed on first.
    if (std::ferror(file_)) fail(std::strerror(errno));
    if (n == 0) ended_ = true;
    into.append(block, n);
}

void ByteCaptureReader::open(const std::string &path)
{
    path_ = path;
    const int fd = protocol::openInput(path);  // a FIFO's wait for its writer ends on a signal
    if (fd < 0) fail(std::strerror(errno));
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        // errno is saved because close() may change it before the message is made.
        const int why = errno;
        ::close(fd);
        fail(std::strerror(why));
    }
    if (S_ISDIR(info.st_mode) || S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
        ::close(fd);
        // A device has no end to replay to; a serial port is read as PORT.
        fail(S_ISDIR(info.st_mode) ? std::strerror(EISDIR)
                                   : "a device, not a capture file (a serial port is named as PORT)");
    }
    regular_ = S_ISREG(info.st_mode);
    // From here the stream owns the descriptor and the destructor closes both; until then each
    // failure path closes it by hand.
    file_ = ::fdopen(fd, "rb");
    if (!file_) {
        const int why = errno;
        ::close(fd);
        fail(std::strerror(why));
    }
    readBlock(buffer_);
    // A file shorter than the magic compares unequal and counts as bare bytes. The block stays in
    // buffer_ either way, so nothing is read twice, which a pipe would not allow.
    timed_ = buffer_.compare(0, sizeof kCaptureMagic - 1, kCaptureMagic) == 0;
    if (!timed_) return;

    // The head: the magic row and the comments before the first row of bytes.
    std::string row;
    // The magic row comes through here as well and is skipped as a comment, yet counted, so row
    // numbers match the file's lines.
    while (nextRow(row)) {
        if (row.empty()) continue;
        if (row[0] == '#') {
            if (row.compare(0, 8, "# start ") == 0 && !protocol::parseDecimal(row.substr(8), 0, kMaxCaptureStartEpoch, startEpoch_, kTimeNotation))
                fail("start time is not a plain number of seconds since 1970 (at most 9999-12-31)");
            if (row == kReconnectRow) reconnect_ = true;
            continue;
        }
        // The head's end shows only once a row of another sort has been read, so that row is
        // parsed now and held for the first next().
        parseRow(row, held_);
        pending_ = true;
        break;
    }
}

bool ByteCaptureReader::nextRow(std::string &row)
{
    for (;;) {
        const size_t newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            row.assign(buffer_, 0, newline);
            buffer_.erase(0, newline + 1);
            ++row_;
            return true;
        }
        // Without this limit, input with no newline would grow the buffer without end. The
        // unfinished row is counted first so that the message names it.
        if (buffer_.size() > kMaxRowText) {
            ++row_;
            fail("a row longer than " + std::to_string(kMaxRowText) + " characters");
        }
        // A last row without a newline is still given out; only an empty buffer means the end.
        if (ended_) {
            if (buffer_.empty()) return false;
            row.swap(buffer_);
            buffer_.clear();
            ++row_;
            return true;
        }
        readBlock(buffer_);
    }
}

bool ByteCaptureReader::next(CaptureChunk &chunk)
{
    if (!timed_) {
        // The block read by open() goes out first, and more is read only when the buffer is empty.
        if (buffer_.empty() && !ended_) readBlock(buffer_);
        if (buffer_.empty()) return false;
        chunk.seconds = 0;
        // The swap hands the block over without a copy; the clear then drops what the caller's
        // chunk held before.
        chunk.bytes.swap(buffer_);
        buffer_.clear();
        return true;
    }
    if (pending_) {
        pending_ = false;
        chunk = std::move(held_);
        return true;
    }
    std::string row;
    for (;;) {
        if (!nextRow(row)) return false;
        if (row.empty()) continue;
        if (row[0] != '#') break;
        // Other comments may stand between rows, but these two belong to the head, which the
        // caller has already been given.
        if (row.compare(0, 8, "# start ") == 0) fail("the start time comes after the first row of bytes");
        if (row == kReconnectRow) fail("'# reconnect' comes after the first row of bytes");
    }
    parseRow(row, chunk);
    return true;
}

void ByteCaptureReader::parseRow(const std::string &row, CaptureChunk &chunk)
{
    const size_t space = row.find(' ');
    double seconds = 0;
    if (space == std::string::npos || !protocol::parseDecimal(row.substr(0, space), 0, kMaxCaptureSeconds, seconds, kTimeNotation))
        fail("expected seconds (a plain number, at most 1e9), a space and the bytes in hex, or an event");
    // Equal times pass, since several rows may share one instant.
    if (seconds < last_) fail("time goes back");
    if (endRead_) fail("a row after the end row");
    const std::string rest = row.substr(space + 1);
    chunk.seconds = seconds;
    chunk.bytes.clear();
    last_ = seconds;
    // An event is a word and a space: hex digits alone never hold either a space or these words.
    const size_t gap = rest.find(' ');
    // Only the first space splits: "gone /dev/ttyUSB0: hung up" gives the word "gone" and the text
    // "/dev/ttyUSB0: hung up".
    const std::string word = rest.substr(0, gap);
    const std::string text = gap == std::string::npos ? std::string() : rest.substr(gap + 1);
    if (word == "gone" || word == "back") {
        const bool gone = word == "gone";
        if (gap == std::string::npos) fail("'" + word + "' without its text");
        // A gone row needs gone_ false and a back row needs it true, so equality catches both
        // wrong orders.
        if (gone == gone_) fail(gone ? "'gone' while the device is gone" : "'back' without a 'gone' before it");
        if (!unescaped(text, chunk.bytes)) fail("a backslash in the event's text not followed by x and two hex digits");
        chunk.kind = gone ? CaptureChunk::Kind::gone : CaptureChunk::Kind::back;
        gone_ = gone;
        return;
    }
    if (word == "end") {
        if (!runEndOfKey(text.c_str(), chunk.end))
            fail("'end' without its reason (input-ended, lines, duration, stopped or device-gone)");
        chunk.kind = CaptureChunk::Kind::end;
        endRead_ = true;
        return;
    }
    if (gap != std::string::npos) fail("not an event (gone, back or end), nor bytes in hex");
    // After a gone row only back or end is accepted: a run may end with the device still away.
    if (gone_) fail("bytes while the device is gone");
    const size_t digits = rest.size();
    // An even count keeps rest[i + 1] in range in the loop below, where "0d0a" becomes the bytes
    // 13 and 10.
    if (digits % 2 != 0) fail("odd number of hex digits");
    if (digits / 2 > kMaxCaptureRowBytes)
        fail("more than " + std::to_string(kMaxCaptureRowBytes) + " bytes in one row");
    chunk.kind = CaptureChunk::Kind::bytes;
    for (size_t i = 0; i < rest.size(); i += 2) {
        const int hi = protocol::hexDigit(rest[i]), lo = protocol::hexDigit(rest[i + 1]);
        if (hi < 0 || lo < 0) fail("not a hex digit");
        chunk.bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
}

// Parses every row and discards it, so the first bad one throws. It opens the path anew, which
// suits a file that can be read twice.
void checkByteCapture(const std::string &path)
{
    ByteCaptureReader reader;
    reader.open(path);
    CaptureChunk chunk;
    while (reader.next(chunk)) {}
}

bool ByteCaptureWriter::open(const std::string &path, double startEpoch, bool reconnect, std::string &error)
{
    char head[64];
    // The leading newline ends the magic row, which has to come first for the reader to see a
    // timed capture.
    std::snprintf(head, sizeof head, "\n# start %.6f\n", startEpoch);
    return file_.open(path, kCaptureMagic + std::string(head) + (reconnect ? std::string(kReconnectRow) + "\n" : ""),
                      error);
}

bool ByteCaptureWriter::write(double seconds, const std::string &bytes, std::string &error)
{
    char time[32];
    // Fixed notation with six decimals, because the reader refuses exponents. CR LF at 1.853125
    // becomes "1.853125 0d0a".
    std::snprintf(time, sizeof time, "%.6f ", seconds);
    return file_.write(time + protocol::hexBytes(bytes, "", protocol::HexDigits::lower) + "\n", error);
}

bool ByteCaptureWriter::event(double seconds, CaptureChunk::Kind kind, const std::string &text, std::string &error)
{
    char time[32];
    std::snprintf(time, sizeof time, "%.6f ", seconds);
    return file_.write(time + std::string(eventWord(kind)) + " " + escaped(text) + "\n", error);
}

bool ByteCaptureWriter::end(double seconds, RunEnd end, std::string &error)
{
    char time[32];
    std::snprintf(time, sizeof time, "%.6f ", seconds);
    // The key written here is the word parseRow() looks up with runEndOfKey().
    return file_.write(time + std::string("end ") + runEndKey(end) + "\n", error);
}

}  // namespace monitor

