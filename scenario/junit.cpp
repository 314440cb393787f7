#include "scenario/junit.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "protocol/hex.h"

namespace scenario {

namespace {

// XML 1.0 cannot carry control bytes at all, not even as references: they go as \xNN.
std::string xmlText(const std::string &text) { return protocol::escapedText(text, "", true); }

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
        failures += r.outcome == Result::Outcome::failed;
        errors += r.outcome == Result::Outcome::error;
    }
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node suites = doc.append_child("testsuites");
    suites.append_attribute("name") = xmlText(suite.program).c_str();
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
    const std::string text = junitXml(suite);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        error = "--junit: cannot write '" + path + "': " + std::strerror(errno);
        return false;
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
        error = "--junit: writing '" + path + "' failed";
        return false;
    }
    return true;
}

SuiteReport badScenarioReport(const ScenarioError &error, const std::string &file, const std::string &program)
{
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
