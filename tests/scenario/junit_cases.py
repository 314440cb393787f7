"""Reads a JUnit XML report with junitparser, as CI servers' tools read it, and prints what it
found as one JSON object: the totals, and each case's suite, name, outcome, message and time."""
import json
import sys

from junitparser import Error, Failure, JUnitXml, Skipped, TestSuite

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
                      "time": case.time})
json.dump({"tests": xml.tests, "failures": xml.failures, "errors": xml.errors, "cases": cases}, sys.stdout)
