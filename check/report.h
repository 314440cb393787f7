// The checker's report: for a person (a line per pass, then the checks and the first deviations
// of each) and as JSON for CI.
#ifndef CHECK_REPORT_H
#define CHECK_REPORT_H

#include <ostream>

#include "check/checks.h"

namespace check {

void writeText(std::ostream &out, const Report &report, size_t deviationsPerCheck = 5);
void writeJson(std::ostream &out, const Report &report);

}  // namespace check

#endif
