#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/targets.h"
#include "protocol/line.h"
#include "scenario/judge.h"
#include "scenario/junit.h"
#include "scenario/scenario.h"

namespace fuzz {

namespace {

// Text an XML 1.0 file in UTF-8 may hold: well-formed UTF-8 of XML's characters, tab and line ends
// the only control bytes.
bool xmlCharacters(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                              : lead >= 0xF0 && lead <= 0xF4                 ? 4
                                                                               : 0;
        if (length == 0 || i + length > text.size()) return false;
        uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            c = c << 6 | (b & 0x3F);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF)
            return false;
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
        i += length;
    }
    return true;
}

}  // namespace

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
        // Whatever bytes its names hold, the JUnit report is text XML can carry.
        scenario::SuiteReport suite;
        suite.name = s.name;
        suite.file = "f\xff.yaml";
        suite.results = judge.results();
        FUZZ_CHECK(xmlCharacters(scenario::junitXml(suite)));
    } catch (const scenario::ScenarioError &e) {
        const std::string error = e.what();
        FUZZ_CHECK(error.rfind("f.yaml: ", 0) == 0);
        FUZZ_CHECK(error.find('\n') == std::string::npos);
    }
    return 0;
}

}  // namespace fuzz
