/*
 * Turns the input into an argument list and parses it with the shared run options and two of a
 * program's own. What the parser accepts must leave the setup within its limits, and what it
 * refuses must come out as a one-line UsageError. The first argument then goes straight to the
 * time window and whole number parsers, with no option name needed to reach them.
 */
#include <optional>
#include <string>
#include <vector>

#include "apps/program.h"
#include "apps/run_options.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/targets.h"

namespace fuzz {

int runOptions(const uint8_t *data, size_t size)
{
    // The list starts with one empty argument and each zero byte opens another, so the bytes a, 0,
    // b give "a" and "b". Empty input still leaves one argument, which args.front() below relies
    // on.
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) args.emplace_back();
        else args.back() += static_cast<char>(data[i]);
    }
    // The shared options with a program's own beside them, as the emulator adds its --timing and --stats.
    apps::Program program("ranvale_fuzz", "Usage: ranvale_fuzz [options]\n");
    sim::RunSetup setup;
    apps::addRunOptions(program, setup);
    std::string timing;
    bool stats = false;
    program.option("--timing", "MODE", "a program's own option", [&timing](const std::string &v) {
        // Throws before the assignment, so timing stays empty or holds one of the two words, as
        // checked after the parse.
        if (v != "fast" && v != "exact") throw apps::notA(v, "fast or exact");
        timing = v;
    });
    program.flag("--stats", stats, "a program's own flag");
    try {
        const apps::Program::Parsed parsed = program.parse(args);
        if (parsed == apps::Program::Parsed::run) {
            FUZZ_CHECK(setup.lines >= 0 && static_cast<uint64_t>(setup.lines) <= apps::kMaxLines);  // 0: until stopped
            FUZZ_CHECK(setup.scene.rowCount() > 0);
            FUZZ_CHECK(setup.outputs.vcdStart < setup.outputs.vcdEnd);
            FUZZ_CHECK(setup.outputs.vcdStart <= trace::kLatestTraceSeconds);
            FUZZ_CHECK(timing.empty() || timing == "fast" || timing == "exact");
            for (size_t i = 0; i < setup.scene.rowCount(); ++i)
                for (const std::optional<sim::SceneObject> &o : setup.scene.row(i).objects)
                    FUZZ_CHECK(!o || (o->distanceMetres >= 0 && o->amplitude <= 1));
        } else {
            FUZZ_CHECK(!program.help().empty() && !program.version().empty());
        }
    } catch (const apps::UsageError &e) {
        // One line that names what was wrong.
        const std::string error = e.what();
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(error.find('\n') == std::string::npos && error.find('\r') == std::string::npos);
    }
    try {
        const trace::TimeWindow window = apps::parseTimeWindow(args.front());
        FUZZ_CHECK(window.start < window.end);
    } catch (const apps::BadValue &) {
        // the option's UsageError, checked above, makes its text one line
    }
    // Left without a value on purpose of the call below: it is read only once parseWhole has
    // returned true.
    uint64_t whole;
    if (apps::parseWhole(args.front(), 1, 1000, whole)) FUZZ_CHECK(whole >= 1 && whole <= 1000);
    return 0;
}

}  // namespace fuzz
