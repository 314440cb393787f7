// The coverage tracefile and the cycle profile of one run of the image, as a program asks for
// them: files opened before the run, the record kept as it goes, written at its end.
#ifndef EMU_RUN_INSIGHT_H
#define EMU_RUN_INSIGHT_H

#include <fstream>
#include <memory>
#include <string>

#include "emu/callgrind_profile.h"
#include "emu/execution_record.h"
#include "emu/image_reader.h"
#include "emu/lcov_tracefile.h"
#include "emu/source_map.h"

namespace emu {

struct InsightFiles {
    std::string coverage;  // lcov tracefile; empty for none
    std::string profile;   // callgrind profile; empty for none
    std::string command;   // the run's command line, for the profile's header
    bool any() const { return !coverage.empty() || !profile.empty(); }
};

class RunInsight {
public:
    // Reads the image's line table; throws ImageError when it has none.
    RunInsight(const Image &image, InsightFiles files);
    // A file the run did not write whole is not left behind (a device is left alone).
    ~RunInsight();
    RunInsight(const RunInsight &) = delete;
    RunInsight &operator=(const RunInsight &) = delete;

    // Before the run: creates the files. False with a message naming the option when one cannot be.
    bool open(std::string &error);
    RunObserver *observer() { return &record_; }
    // After the run: writes and closes the files; `report` gets a line per file for the run
    // report. False with a message when a write failed.
    bool finish(std::string &report, std::string &error);

    const SourceMap &sources() const { return map_; }
    const ExecutionRecord &record() const { return record_; }

private:
    InsightFiles files_;
    SourceMap map_;
    ExecutionRecord record_;
    std::ofstream coverage_, profile_;
    bool coverageWritten_ = false, profileWritten_ = false;
};

}  // namespace emu

#endif
