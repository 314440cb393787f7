#include <string>
#include <vector>

#include "apps/run_options.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/targets.h"

namespace fuzz {

int runOptions(const uint8_t *data, size_t size)
{
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) args.emplace_back();
        else args.back() += static_cast<char>(data[i]);
    }
    // A program option with a value, as the emulator's --timing.
    auto extra = [](const std::vector<std::string> &a, size_t i, std::string &error) -> int {
        if (a[i] != "--timing") return 0;
        if (i + 1 >= a.size()) {
            error = "--timing: missing value";
            return -1;
        }
        return 2;
    };
    apps::RunOptions options;
    std::string error;
    if (apps::parseRunOptions(args, options, error, extra)) {
        FUZZ_CHECK(error.empty());
        FUZZ_CHECK(options.lines >= 1 && options.lines <= 1000000);
        FUZZ_CHECK(!options.scene.empty());
        FUZZ_CHECK(options.vcdWindow.start < options.vcdWindow.end);
        FUZZ_CHECK(options.vcdWindow.start <= trace::kLatestTraceSeconds);
        for (const sim::SceneObject &o : options.scene) FUZZ_CHECK(o.distanceMetres >= 0 && o.amplitude <= 1);
    } else {
        // One line that names what was wrong.
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(error.find('\n') == std::string::npos && error.find('\r') == std::string::npos);
    }
    trace::TimeWindow window;
    std::string why;
    if (apps::parseTimeWindow(args.front(), window, why)) FUZZ_CHECK(window.start < window.end);
    return 0;
}

}  // namespace fuzz
