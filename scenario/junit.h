// A scenario's verdicts as a JUnit XML report, the file CI servers read: one test suite for the
// scenario, one test case per expectation (and one for the run itself).
#ifndef SCENARIO_JUNIT_H
#define SCENARIO_JUNIT_H

#include <string>
#include <vector>

#include "scenario/judge.h"

namespace scenario {

struct SuiteReport {
    std::string name;     // the scenario's
    std::string file;     // the scenario file, as given
    std::string program;  // ranvale_emu or ranvale_sim
    double virtualSeconds = 0;
    double hostSeconds = 0;
    std::vector<Result> results;
};

// The XML text of the report.
std::string junitXml(const SuiteReport &suite);
// Writes it to `path`; false with a one-line reason when the file cannot be written.
bool writeJUnit(const std::string &path, const SuiteReport &suite, std::string &error);
// The report of a scenario that could not be run, named as a good one would be: one errored case
// saying why, with the file's line at fault.
SuiteReport badScenarioReport(const ScenarioError &error, const std::string &file, const std::string &program);

}  // namespace scenario

#endif
