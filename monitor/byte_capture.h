// Captured bytes for --replay: either the bare bytes of a port (as `cat` or `--raw` write them),
// which carry no times, or a timed capture as --record writes it, one text row per read:
//
//   # ranvale_monitor capture
//   # start 1798021503.412000          (host time of second 0, seconds since the epoch)
//   1.853125 0d0a2050312...            (seconds since the start, the bytes read then in hex)
#ifndef MONITOR_BYTE_CAPTURE_H
#define MONITOR_BYTE_CAPTURE_H

#include <cstdio>
#include <string>
#include <vector>

#include "monitor/line_file.h"

namespace monitor {

constexpr char kCaptureMagic[] = "# ranvale_monitor capture";

struct CaptureChunk {
    double seconds = 0;
    std::string bytes;
};

struct ByteCapture {
    bool timed = false;      // false: bare bytes, all in one chunk at second 0
    double startEpoch = -1;  // host time of second 0 when the capture says, else -1
    std::vector<CaptureChunk> chunks;
};

// Reads `path`; throws protocol::InputError naming the file and the row.
ByteCapture readByteCapture(const std::string &path);

class ByteCaptureWriter {
public:
    bool open(const std::string &path, double startEpoch, std::string &error);
    bool write(double seconds, const std::string &bytes, std::string &error);
    bool close(std::string &error) { return file_.close(error); }
    bool isOpen() const { return file_.isOpen(); }
    bool writeFailed() const { return file_.writeFailed(); }

private:
    LineFile file_{"--record"};
};

}  // namespace monitor

#endif
