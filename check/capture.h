// A logic-analyzer capture: a sigrok session (.sr) or a CSV of samples read through libsigrok, or
// a VCD read by our own reader, kept as the list of its level changes.
#ifndef CHECK_CAPTURE_H
#define CHECK_CAPTURE_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/input_error.h"

namespace check {

// A capture that cannot be read; the message, one line, names the file and what is wrong with it.
struct CaptureError : protocol::InputError {
    explicit CaptureError(const std::string &message);
};

// What a capture may hold. A larger one is refused as soon as that shows, before it is read on.
constexpr uint64_t kMaxSamples = uint64_t(1) << 44;  // 25 days at 8 MHz: a million passes, 1.7e6 s
constexpr size_t kMaxChannels = 64;                  // logic channels kept: one bit each of a level word
constexpr size_t kMaxChanges = size_t(1) << 22;      // level changes kept: 64 MB, 30 s of decoding at worst
constexpr size_t kMaxVcdSignals = size_t(1) << 20;   // signals a VCD header may declare
constexpr uint64_t kMaxSessionText = 1 << 20;        // bytes of a session's metadata and version entries
constexpr size_t kMaxCsvLine = 1 << 16;              // characters of a CSV line: 64 channels' names with room
constexpr uint64_t kMaxSamplerate = 1000000000000;  // 1 THz

struct LevelChange {
    uint64_t sample = 0;
    uint64_t levels = 0;  // bit k: logic channel k
};

struct Capture {
    std::string path;
    std::string format;  // "sigrok session", "VCD", "CSV"
    uint64_t samplerate = 0;
    uint64_t samples = 0;
    uint64_t downsample = 1;            // VCD: timescale units per sample; sample 0 is its first time stamp
    std::vector<std::string> channels;  // logic channels by bit index
    std::vector<LevelChange> changes;   // changes[0] is sample 0, then one entry per change

    double seconds(uint64_t sample) const { return static_cast<double>(sample) / static_cast<double>(samplerate); }
    int channelIndex(const std::string &name) const;
    // Sample numbers where channel `bit` changes level (sample 0 not included).
    std::vector<uint64_t> edges(int bit) const;
    bool levelAt(int bit, uint64_t sample) const;
    bool initialLevel(int bit) const { return (changes.front().levels >> bit) & 1; }
};

struct ReadOptions {
    uint64_t vcdTargetRate = 8000000;  // VCD: downsample to about this rate (never below it)
    uint64_t csvSamplerate = 0;        // CSV: the rate when the file does not say it
    // A VCD declaring more than kMaxChannels logic signals keeps those named here and those that
    // change; when that is still too many, it keeps only the named ones if they are all the check
    // needs, and is refused otherwise.
    std::vector<std::string> names;
    bool namesSuffice = false;
};

// Reads by extension (.sr, .vcd, .csv); throws CaptureError with a one-line reason.
Capture readLogicCapture(const std::string &path, const ReadOptions &options = {});

}  // namespace check

#endif
