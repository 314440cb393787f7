/*
 * Drives the two inputs of the serial monitor with fuzz bytes. The lowest bit of the first byte
 * picks the path, and that byte is not passed on. The rest goes either through the line decoder
 * and both output formatters, or into a temporary file that the capture reader reads to its end or
 * refuses.
 */
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "fuzz/targets.h"
#include "monitor/byte_capture.h"
#include "monitor/decoder.h"
#include "monitor/output.h"
#include "protocol/input_error.h"
#include "protocol/line.h"

namespace fuzz {

namespace {

// Bytes as a serial port delivers them: most a character time apart, some after a pause.
void decodeStream(const uint8_t *data, size_t size)
{
    monitor::LineDecoder decoder;
    std::vector<monitor::Line> lines;
    double seconds = 0;
    for (size_t i = 0; i < size; ++i) {
        // A byte with its top bit and its low three bits set, such as 0x87 or 0xFF, comes half a
        // second after the one before, so the data itself places the pauses.
        seconds += (data[i] & 0x80) && (data[i] & 0x07) == 0x07 ? 0.5 : 1.0 / 960;
        decoder.add(data[i], seconds, lines);
    }
    decoder.finish(lines);
    size_t bytes = 0;
    for (const monitor::Line &line : lines) {
        bytes += line.bytes.size();
        if (line.valid()) {
            FUZZ_CHECK(line.bytes.size() == protocol::kLineBytes);
            FUZZ_CHECK(line.number.size() == protocol::kNumberChars);
            FUZZ_CHECK(line.distance >= 0);
        }
        const std::string human = monitor::humanLine(line, 0, 1.74), json = monitor::jsonLine(line, 0, 1.74);
        FUZZ_CHECK(human.find('\n') == std::string::npos && json.find('\n') == std::string::npos);
        FUZZ_CHECK(nlohmann::json::accept(json));
    }
    // The pieces together may not hold more than was fed in; a byte reported twice could show up
    // here.
    FUZZ_CHECK(bytes <= size);
}

// A recorded capture file, which the monitor replays.
void readCaptureFile(const uint8_t *data, size_t size)
{
    // The process id keeps fuzzers running side by side from overwriting each other's file.
    const std::string path = "/tmp/ranvale_fuzz_serial_" + std::to_string(getpid()) + ".cap";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    try {
        monitor::ByteCaptureReader reader;
        reader.open(path);
        double last = 0;
        monitor::CaptureChunk chunk;
        while (reader.next(chunk)) {
            FUZZ_CHECK(chunk.seconds >= last && chunk.seconds <= monitor::kMaxCaptureSeconds);
            // The row limit binds timed captures only; a bare one gives blocks, not rows.
            FUZZ_CHECK(chunk.bytes.size() <= monitor::kMaxCaptureRowBytes || !reader.timed());
            last = chunk.seconds;
        }
    } catch (const protocol::InputError &e) {
        const std::string error = e.what();
        FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos);
    }
    // Reached after a refusal too, since the handler above ends the InputError here.
    std::remove(path.c_str());
}

}  // namespace

// The first byte picks the byte stream of a port (even) or a capture file (odd).
int serialLines(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    if (data[0] & 1) readCaptureFile(data + 1, size - 1);
    else decodeStream(data + 1, size - 1);
    return 0;
}

}  // namespace fuzz
