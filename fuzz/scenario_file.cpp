#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/targets.h"
#include "protocol/line.h"
#include "scenario/judge.h"
#include "scenario/scenario.h"

namespace fuzz {

int scenarioFile(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    try {
        // No folder: a scene file the scenario names is never read from wherever the fuzzer runs.
        const scenario::Scenario s = scenario::parseScenario(text, "f.yaml", "/nonexistent");
        FUZZ_CHECK(s.durationSeconds > 0 && s.durationSeconds <= scenario::kMaxDurationSeconds);
        FUZZ_CHECK(!s.expectations.empty() && s.expectations.size() <= scenario::kMaxExpectations);
        std::set<std::string> names;
        for (const scenario::Expectation &e : s.expectations) FUZZ_CHECK(names.insert(e.name).second);
        // Every accepted scenario is judged on a few lines, its verdicts all reached.
        scenario::Judge judge(s);
        const std::string line = protocol::lineShowing("1.19981");
        for (int n = 0; n < 3; ++n)
            for (size_t i = 0; i < line.size(); ++i)
                judge.byte({1.853 + n * 1.742 + double(i) * 0.04, static_cast<uint8_t>(line[i])});
        scenario::RunEnding ending;
        ending.seconds = s.durationSeconds;
        judge.finish(ending);
        judge.checked({});
        for (const scenario::Result &r : judge.results()) FUZZ_CHECK(r.message != "not decided");
    } catch (const scenario::ScenarioError &e) {
        const std::string error = e.what();
        FUZZ_CHECK(error.rfind("f.yaml: ", 0) == 0);
        FUZZ_CHECK(error.find('\n') == std::string::npos);
    }
    return 0;
}

}  // namespace fuzz
