"""Reads a JUnit XML report with junitparser, as CI servers' tools read it, and prints what it
found as one JSON object: the totals, and each case's suite, name, outcome, message, time and the
file and line it names, if any."""
import json
import sys

from junitparser import Attr, Error, Failure, IntAttr, JUnitXml, Skipped, TestCase, TestSuite

# The attributes a case may carry beyond junitparser's own, declared as its manual shows.
TestCase.file = Attr("file")
TestCase.line = IntAttr("line")

xml = JUnitXml.fromfile(sys.argv[1])
suites = [xml] if isinstance(xml, TestSuite) else list(xml)
cases = []
for suite in suites:
    for case in suite:
        outcome, message = "passed", case.system_out or ""
        for result in case.result:
            if isinstance(result, Failure):
                outcome, message = "failure", result.message
            elif isinstance(result, Error):
                outcome, message = "error", result.message
            elif isinstance(result, Skipped):
                outcome, message = "skipped", result.message
        cases.append({"suite": suite.name, "name": case.name, "outcome": outcome,
                      "type": case.result[0].type if case.result else "", "message": message,
                      "time": case.time, "file": case.file, "line": case.line})
json.dump({"tests": xml.tests, "failures": xml.failures, "errors": xml.errors, "cases": cases}, sys.stdout)
