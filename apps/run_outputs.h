// The trace outputs of a program's run: the VCD file of --vcd and the frame log of --frames, fed
// as the run goes.
#ifndef APPS_RUN_OUTPUTS_H
#define APPS_RUN_OUTPUTS_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "platform/sim/board.h"
#include "sim/run.h"
#include "sim/sonvira_chip.h"
#include "trace/vcd_writer.h"

namespace apps {

// The outputs --vcd FILE [--vcd-window T0:T1] and --frames ask for, shared by the programs that
// run the firmware against the chip model.
class RunTraceOutputs {
public:
    RunTraceOutputs(const sim::RunSetup &setup, simboard::Board &board, const sim::SonviraChip &chip);
    ~RunTraceOutputs();

    // Before the run: opens the trace file. False with a message when it cannot be written.
    bool open(std::string &error);
    // As the run goes (each distance line, say): moves the board's logs into the trace, which
    // empties them, and prints the frames the chip model parsed since the last call. A write to
    // the trace that fails stops the run (stopAfterFailedOutput).
    void collect();
    // After the run: the rest, the trace's end, the file closed. False when writing failed, at
    // the end or as the run went.
    bool finish(std::string &error);

private:
    const sim::RunSetup &setup_;
    simboard::Board &board_;
    const sim::SonviraChip &chip_;
    std::ofstream file_;
    std::unique_ptr<trace::VcdStream> vcd_;
    FILE *framesOut_;
    uint64_t nextFrame_ = 0;  // sequence number of the next frame to print
    std::string failure_;     // the trace's first failed write
};

}  // namespace apps

#endif
