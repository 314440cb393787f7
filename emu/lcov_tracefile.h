// A run's line, function and branch coverage of the project's sources as an lcov tracefile
// (the format of geninfo(1)), which lcov merges and genhtml renders.
#ifndef EMU_LCOV_TRACEFILE_H
#define EMU_LCOV_TRACEFILE_H

#include <cstdint>
#include <ostream>
#include <string>

#include "emu/execution_record.h"
#include "emu/source_map.h"

namespace emu {

// Found and hit, as genhtml sums them.
struct CoverageSummary {
    size_t files = 0;
    size_t lines = 0, linesHit = 0;
    size_t functions = 0, functionsHit = 0;
    size_t branches = 0, branchesHit = 0;  // the ways of the conditional branches
};

// A line's count is how often its code ran: in each copy of its function (out of line, inlined),
// the most any instruction of its statements ran; summed over the copies. Instructions the
// compiler moved away from their line (no statement there) do not count for it. A function's count is how often its
// copies were entered, and so is its opening line's (a loop's head may share its address). Each conditional branch has two ways, branching (0) and falling through (1),
// "-" for both when the branch never ran.
CoverageSummary writeLcov(std::ostream &out, const SourceMap &map, const ExecutionRecord &record,
                          const std::string &testName);

std::string describeCoverage(const CoverageSummary &summary);

}  // namespace emu

#endif
