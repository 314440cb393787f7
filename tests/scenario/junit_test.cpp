// The JUnit report's text: whatever bytes a scenario's names hold, what is written is UTF-8 that
// XML 1.0 can carry, well-formed characters kept as they are.
#include <gtest/gtest.h>

#include <string>

#include "scenario/junit.h"

namespace {

// The name of the report's one test case, as written.
std::string writtenName(const std::string &name)
{
    scenario::SuiteReport suite;
    suite.name = "s";
    scenario::Result r;
    r.name = name;
    r.outcome = scenario::Result::Outcome::met;
    suite.results.push_back(r);
    const std::string xml = scenario::junitXml(suite);
    const std::string open = "<testcase name=\"";
    const size_t from = xml.find(open) + open.size();
    return xml.substr(from, xml.find('"', from) - from);
}

TEST(JUnitReport, NamesAreWrittenAsUtf8ThatXmlCanCarry)
{
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        const char *what;
        std::string name, written;
    } cases[] = {
        {"two-byte character", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"four-byte character", "\xF0\x9F\x93\x8F", "\xF0\x9F\x93\x8F"},
        {"the last character", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"a stray byte", "a\xFFz", "a" + fffd + "z"},
        {"a character cut short, as one", "\xE2\x82z", fffd + "z"},
        {"a lead byte at the end", "a\xC3", "a" + fffd},
        {"an overlong slash, byte by byte", "\xC0\xAF", fffd + fffd},
        {"a surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"U+FFFE, no XML character", "\xEF\xBF\xBE", fffd},
        {"U+FFFF, no XML character", "\xEF\xBF\xBF", fffd},
        {"a control byte, as no reference can carry it", "a\x01", "a\\x01"},
    };
    for (const auto &c : cases) EXPECT_EQ(writtenName(c.name), c.written) << c.what;
}

}  // namespace
