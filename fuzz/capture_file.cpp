#include <unistd.h>

#include <cstdio>
#include <string>

#include "check/capture.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/targets.h"

namespace fuzz {

namespace {

// A VCD of a few bytes may claim hours, which the reader then samples in full: a legitimate if
// slow capture, kept out of the fuzzer's budget of one input by refusing times past 2e9 units.
bool claimsLongSpan(const uint8_t *data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != '#' || (i > 0 && data[i - 1] != '\n')) continue;
        size_t digits = 0;
        while (i + 1 + digits < size && data[i + 1 + digits] >= '0' && data[i + 1 + digits] <= '9') ++digits;
        if (digits > 9 || (digits == 9 && data[i + 1] >= '2')) return true;
    }
    return false;
}

}  // namespace

// The reader takes files by their name: the first byte picks the format, the rest is the file.
int captureFile(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    if (data[0] % 3 == 0 && claimsLongSpan(data + 1, size - 1)) return 0;
    static const char *const kExtensions[] = {".vcd", ".csv", ".sr"};
    const std::string path = "/tmp/ranvale_fuzz_capture_" + std::to_string(getpid()) + kExtensions[data[0] % 3];
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
    } else {
        return 0;
    }
    try {
        const check::Capture capture = check::readLogicCapture(path);
        // What the reader gives is a timeline the checks can walk.
        FUZZ_CHECK(!capture.changes.empty() && capture.changes.front().sample == 0);
        FUZZ_CHECK(capture.samplerate > 0);
        for (size_t i = 1; i < capture.changes.size(); ++i)
            FUZZ_CHECK(capture.changes[i].sample > capture.changes[i - 1].sample);
        FUZZ_CHECK(capture.changes.back().sample <= capture.samples);
    } catch (const check::CaptureError &e) {
        const std::string what = e.what();
        FUZZ_CHECK(!what.empty() && what.find('\n') == std::string::npos);
    }
    std::remove(path.c_str());
    return 0;
}

}  // namespace fuzz
