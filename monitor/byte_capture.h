// Captured bytes for --replay: either the bare bytes of a port (as `cat` or `--raw` write them),
// which carry no times, or a timed capture as --record writes it, one text row per read or event:
//
//   # ranvale_monitor capture
//   # start 1798021503.412000          (host time of second 0, seconds since the epoch)
//   # reconnect                        (the run waited for a device that went away)
//   1.853125 0d0a2050312...            (seconds since the start, the bytes read then in hex)
//   14.369000 gone /dev/ttyUSB0: hung up          (the device went away, and why)
//   26.885000 back /dev/ttyUSB0                   (it came back)
//   40.112000 end stopped                         (the run's end: input-ended, lines, duration,
//                                                  stopped or device-gone)
//
// An event's text carries a backslash, a control character or a byte above 0x7e as \xNN.
// A capture is read as it is replayed, a block or a row at a time: its size costs time, never
// memory, and a device that never ends (/dev/zero) is refused.
#ifndef MONITOR_BYTE_CAPTURE_H
#define MONITOR_BYTE_CAPTURE_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "monitor/line_file.h"
#include "monitor/run_end.h"

namespace monitor {

constexpr char kCaptureMagic[] = "# ranvale_monitor capture";
// A row holds what one read of the port gave; --record's rows hold at most a few hundred bytes.
constexpr size_t kMaxCaptureRowBytes = 65536;
// The latest time a row may carry, seconds since the start (about 31 years), and the latest start.
constexpr double kMaxCaptureSeconds = 1e9;
constexpr double kMaxCaptureStartEpoch = 253402300799;  // 9999-12-31 23:59:59 UTC

struct CaptureChunk {
    enum class Kind { bytes, gone, back, end };
    double seconds = 0;
    std::string bytes;  // the bytes read; of gone, why; of back, the device
    Kind kind = Kind::bytes;
    RunEnd end = RunEnd::inputEnded;  // of end
};

class ByteCaptureReader {
public:
    ByteCaptureReader() = default;
    ~ByteCaptureReader();
    ByteCaptureReader(const ByteCaptureReader &) = delete;
    ByteCaptureReader &operator=(const ByteCaptureReader &) = delete;

    // Opens `path` and reads its head; throws protocol::InputError naming the file and the row.
    void open(const std::string &path);
    // False: bare bytes, each block at second 0.
    bool timed() const { return timed_; }
    // Host time of second 0 when the capture says, else -1.
    double startEpoch() const { return startEpoch_; }
    // The recorded run waited for a device that went away to come back.
    bool reconnect() const { return reconnect_; }
    // A regular file, which can be read twice (checked whole before a replay writes anything).
    bool rereadable() const { return regular_; }

    // The next block or row, false at the end; throws protocol::InputError naming the file and
    // the row. Events come in their order: gone, then back; the end row last.
    bool next(CaptureChunk &chunk);

private:
    // The next row of a timed capture without its newline; false at the end of the file.
    bool nextRow(std::string &row);
    void parseRow(const std::string &row, CaptureChunk &chunk);
    [[noreturn]] void fail(const std::string &what) const;
    void readBlock(std::string &into);

    FILE *file_ = nullptr;
    std::string path_;
    bool timed_ = false;
    bool regular_ = false;
    bool reconnect_ = false;
    bool gone_ = false;      // a gone row without its back so far
    bool endRead_ = false;   // the end row was read
    double startEpoch_ = -1;
    std::string buffer_;  // read but not yet given out
    size_t row_ = 0;      // rows read so far
    double last_ = 0;
    bool pending_ = false;  // `held_` is a row read with the head
    CaptureChunk held_;
    bool ended_ = false;
};

// Checks the whole capture at `path`, as a replay would read it; throws as the reader does.
void checkByteCapture(const std::string &path);

class ByteCaptureWriter {
public:
    // `reconnect`: the run waits for a device that goes away.
    bool open(const std::string &path, double startEpoch, bool reconnect, std::string &error);
    bool write(double seconds, const std::string &bytes, std::string &error);
    // `kind` gone or back, with its text.
    bool event(double seconds, CaptureChunk::Kind kind, const std::string &text, std::string &error);
    bool end(double seconds, RunEnd end, std::string &error);
    bool close(std::string &error) { return file_.close(error); }
    bool isOpen() const { return file_.isOpen(); }
    bool writeFailed() const { return file_.writeFailed(); }

private:
    LineFile file_{"--record"};
};

}  // namespace monitor

#endif
