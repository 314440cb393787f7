// A run's cycle profile in the callgrind format (valgrind's callgrind_annotate and kcachegrind
// read it): cycles and the two instruction counts per function, source line and instruction,
// and every call edge with its count and the cost spent inside it.
#ifndef EMU_CALLGRIND_PROFILE_H
#define EMU_CALLGRIND_PROFILE_H

#include <ostream>
#include <string>

#include "emu/execution_record.h"
#include "emu/source_map.h"

namespace emu {

struct ProfileSummary {
    size_t functions = 0;  // with a cost
    size_t callEdges = 0;
    ExecutionCounts totals;
};

// Functions are those of the symbol table and those inlined into them: the format has no inline
// frames, so each inlined function is its own, under the file that declares it, called from where
// it was inlined as often as the record counted its calls, its cost inside its caller's inclusive
// cost. `command` goes into the profile's header.
ProfileSummary writeCallgrind(std::ostream &out, const SourceMap &map, const ExecutionRecord &record,
                              const std::string &command);

std::string describeProfile(const ProfileSummary &summary);

}  // namespace emu

#endif
