#include <unistd.h>

#include <cstdio>
#include <string>

#include "check/capture.h"
#include "check/checks.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/targets.h"

namespace fuzz {

// The reader takes files by their name: the first byte picks the format, the rest is the file.
int captureFile(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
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
        // What the reader gives is a timeline the checks can walk, within the bounds it states.
        FUZZ_CHECK(!capture.changes.empty() && capture.changes.front().sample == 0);
        FUZZ_CHECK(capture.samplerate > 0 && capture.samplerate <= check::kMaxSamplerate);
        FUZZ_CHECK(!capture.channels.empty() && capture.channels.size() <= check::kMaxChannels);
        FUZZ_CHECK(capture.changes.size() <= check::kMaxChanges && capture.samples <= check::kMaxSamples);
        const uint64_t unused = capture.channels.size() == 64 ? 0 : ~uint64_t(0) << capture.channels.size();
        for (size_t i = 0; i < capture.changes.size(); ++i) {
            FUZZ_CHECK(i == 0 || capture.changes[i].sample > capture.changes[i - 1].sample);
            FUZZ_CHECK(i == 0 || capture.changes[i].levels != capture.changes[i - 1].levels);
            FUZZ_CHECK((capture.changes[i].levels & unused) == 0);
        }
        FUZZ_CHECK(capture.changes.back().sample < capture.samples);
        // The checks too, whose cost must follow the changes however long the capture claims to be.
        try {
            const check::Report report = check::checkCapture(capture, {});
            FUZZ_CHECK(!report.checks.empty());
        } catch (const check::ChannelError &e) {
            const std::string what = e.what();
            FUZZ_CHECK(!what.empty() && what.find('\n') == std::string::npos);
        }
    } catch (const check::CaptureError &e) {
        const std::string what = e.what();
        FUZZ_CHECK(!what.empty() && what.find('\n') == std::string::npos);
    }
    std::remove(path.c_str());
    return 0;
}

}  // namespace fuzz
