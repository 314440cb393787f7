// A logic-analyzer capture read through libsigrok: a sigrok session (.sr), a VCD or a CSV of
// samples, kept as the list of its level changes.
#ifndef CHECK_CAPTURE_H
#define CHECK_CAPTURE_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace check {

// A capture that cannot be read; the message names the file and what is wrong with it.
struct CaptureError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct LevelChange {
    uint64_t sample = 0;
    uint64_t levels = 0;  // bit k: logic channel k
};

struct Capture {
    std::string path;
    std::string format;  // "sigrok session", "VCD", "CSV"
    uint64_t samplerate = 0;
    uint64_t samples = 0;
    uint64_t downsample = 1;            // VCD: timescale units per sample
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
};

// Reads by extension (.sr, .vcd, .csv); throws CaptureError with a one-line reason.
Capture readLogicCapture(const std::string &path, const ReadOptions &options = {});

}  // namespace check

#endif
