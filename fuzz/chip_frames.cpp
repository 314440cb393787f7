#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/targets.h"
#include "sim/sonvira_chip.h"
#include "trace/frame_log.h"

namespace fuzz {

// Bytes come in pairs: a gap before the byte (most at the link's byte pace, some long enough for
// the chip's timeouts and measurements), then the controller-out byte itself.
int chipFrames(const uint8_t *data, size_t size)
{
    sim::SonviraChip chip;
    chip.reset();
    chip.setScene(sim::defaultScene());
    chip.setFrameLogCapacity(16);
    double seconds = 0;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t gap = data[i];
        seconds += gap < 0xF0 ? 8e-6 * (1 + gap % 4) : (gap - 0xEF) * 0.015;
        (void)chip.exchange(data[i + 1], seconds);
    }
    chip.advanceTo(seconds + 1.0);
    FUZZ_CHECK(chip.frames().size() <= 16);
    FUZZ_CHECK(chip.result().size() <= size_t(protocol::kMaxObjects));
    for (const sim::ChipFrame &f : chip.frames()) {
        const std::string text = trace::describeFrame(f);
        FUZZ_CHECK(!text.empty() && text.find('\n') == std::string::npos);
    }
    return 0;
}

}  // namespace fuzz
