/*
 * Turns a suite's results into JUnit XML and puts that on disk. junitXml() counts the verdicts
 * first, since the totals stand in attributes ahead of the cases, then builds a pugixml tree and
 * serialises it to a string, which writeJUnit() writes out. Strings that come from the suite pass
 * through xmlText() on the way into the tree, so that odd bytes in a name or message cannot spoil
 * the document. A scenario that could not be read takes the same path: badScenarioReport() wraps
 * its error in a suite with a single errored case.
 */
#include "scenario/junit.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "protocol/hex.h"

namespace scenario {

namespace {

// Bytes of a well-formed UTF-8 character at `at`, 0 when none starts there; `valid` is how many
// of them are (the first byte always counts), to be replaced as one.
size_t utf8Length(const std::string &text, size_t at, size_t &valid)
{
    // Past the end this gives 0, which lies below every range tested here, so a character cut off
    // by the end of the text fails like one with a wrong byte in it.
    const auto byte = [&text](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned lead = byte(at);
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the second byte's range, narrower after some leads
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    if (lead == 0xE0) low = 0xA0;        // no overlong forms
    else if (lead == 0xED) high = 0x9F;  // no surrogates
    else if (lead == 0xF0) low = 0x90;
    else if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    valid = 1;
    // `valid` grows with `i`, so on a bad byte it counts the good ones before it. For E2 82 41 the
    // length is 3, 82 passes and 41 does not: 0 is returned with `valid` at 2, and the 41 is left
    // to be read as a character of its own.
    for (size_t i = 1; i < length; ++i, ++valid) {
        const unsigned b = byte(at + i);
        if (i == 1 ? b < low || b > high : b < 0x80 || b > 0xBF) return 0;
    }
    return length;
}

// Text as an XML 1.0 file in UTF-8 can carry it: what is no well-formed UTF-8, and the two
// characters XML has no place for (U+FFFE, U+FFFF), become U+FFFD; control bytes, which XML
// cannot carry even as references, go as \xNN.
std::string xmlText(const std::string &text)
{
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out += protocol::escapedText(std::string_view(text).substr(i, 1), "");
            ++i;
            continue;
        }
        size_t valid = 0;
        const size_t length = utf8Length(text, i, valid);
        const std::string_view character = std::string_view(text).substr(i, length);
        if (length == 0 || character == "\xEF\xBF\xBE" || character == "\xEF\xBF\xBF") {
            out += kReplacement;
            // Either branch moves on by at least one byte, as `valid` starts at 1; otherwise the
            // loop would not end on a stray byte.
            i += length == 0 ? valid : length;
        } else {
            out += character;
            i += length;
        }
    }
    return out;
}

std::string seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", s);
    return text;
}

}  // namespace

std::string junitXml(const SuiteReport &suite)
{
    size_t failures = 0, errors = 0;
    for (const Result &r : suite.results) {
        // The comparison adds 0 or 1; a case that was met goes into neither count.
        failures += r.outcome == Result::Outcome::failed;
        errors += r.outcome == Result::Outcome::error;
    }
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node suites = doc.append_child("testsuites");
    // pugixml copies the value it is given, so the temporary string may die with the statement.
    suites.append_attribute("name") = xmlText(suite.program).c_str();
    // The cast picks one pugixml overload whatever type size_t is on the platform.
    suites.append_attribute("tests") = static_cast<unsigned long long>(suite.results.size());
    suites.append_attribute("failures") = static_cast<unsigned long long>(failures);
    suites.append_attribute("errors") = static_cast<unsigned long long>(errors);
    suites.append_attribute("time") = seconds(suite.hostSeconds).c_str();

    pugi::xml_node s = suites.append_child("testsuite");
    s.append_attribute("name") = xmlText(suite.name).c_str();
    s.append_attribute("tests") = static_cast<unsigned long long>(suite.results.size());
    s.append_attribute("failures") = static_cast<unsigned long long>(failures);
    s.append_attribute("errors") = static_cast<unsigned long long>(errors);
    s.append_attribute("skipped") = 0;
    s.append_attribute("time") = seconds(suite.hostSeconds).c_str();
    pugi::xml_node properties = s.append_child("properties");
    auto property = [&properties](const char *name, const std::string &value) {
        pugi::xml_node p = properties.append_child("property");
        p.append_attribute("name") = name;
        p.append_attribute("value") = xmlText(value).c_str();
    };
    property("file", suite.file);
    property("program", suite.program);
    property("virtual_seconds", seconds(suite.virtualSeconds));

    for (const Result &r : suite.results) {
        pugi::xml_node c = s.append_child("testcase");
        c.append_attribute("name") = xmlText(r.name).c_str();
        c.append_attribute("classname") = xmlText(suite.name).c_str();
        c.append_attribute("time") = seconds(r.hostSeconds).c_str();
        if (r.fileLine > 0) {
            c.append_attribute("file") = xmlText(suite.file).c_str();
            c.append_attribute("line") = static_cast<unsigned long long>(r.fileLine);
        }
        const std::string message = xmlText(r.message);
        // JUnit has no mark for a passed case: it is one without a failure or error child, so the
        // evidence goes to system-out instead.
        if (r.outcome == Result::Outcome::met) {
            c.append_child("system-out").text() = message.c_str();
            continue;
        }
        pugi::xml_node verdict = c.append_child(r.outcome == Result::Outcome::failed ? "failure" : "error");
        verdict.append_attribute("message") = message.c_str();
        verdict.append_attribute("type") = xmlText(r.kind).c_str();
        verdict.text() = message.c_str();
    }
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

bool writeJUnit(const std::string &path, const SuiteReport &suite, std::string &error)
{
    // The whole text is made before the file is opened, because opening truncates whatever report
    // was there.
    const std::string text = junitXml(suite);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        error = "--junit: cannot write '" + path + "': " + std::strerror(errno);
        return false;
    }
    errno = 0;  // a write that fails leaves its reason for the message
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Buffered bytes may reach the disk no sooner than here, so the stream is tested after the
    // close; a full disk can show up at this point and not at write().
    out.close();
    if (!out) {
        error = "--junit: writing '" + path + "' failed" + (errno ? std::string(": ") + std::strerror(errno) : "");
        return false;
    }
    return true;
}

SuiteReport badScenarioReport(const ScenarioError &error, const std::string &file, const std::string &program)
{
    // The times keep their default of 0, as nothing ran.
    SuiteReport suite;
    suite.name = error.scenarioName();
    suite.file = file;
    suite.program = program;
    Result r;
    r.name = "scenario file";
    r.kind = "scenario";
    r.outcome = Result::Outcome::error;
    r.fileLine = error.line();
    r.message = error.what();
    suite.results.push_back(r);
    return suite;
}

}  // namespace scenario
