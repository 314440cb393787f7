// The trace outputs of a program's run: the VCD file of --vcd with its GTKWave save file, the
// sigrok session of --sr with its PulseView setup, and the frame log of --frames, fed as the run
// goes.
#ifndef APPS_RUN_OUTPUTS_H
#define APPS_RUN_OUTPUTS_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "apps/named_files.h"
#include "platform/sim/board.h"
#include "sim/run.h"
#include "sim/sonvira_chip.h"
#include "trace/board_trace.h"
#include "trace/sr_session.h"
#include "trace/vcd_writer.h"

namespace apps {

// The files a run's setup writes besides standard output, each named by the option that asks for
// it: the VCD and its .gtkw, the session and its .pvs.
std::vector<NamedFile> runOutputFiles(const sim::RunOutputs &outputs);

// The outputs --vcd FILE, --sr FILE [--samplerate HZ], --vcd-window T0:T1 and --frames ask for,
// shared by the programs that run the firmware against the chip model.
class RunTraceOutputs {
public:
    RunTraceOutputs(const sim::RunSetup &setup, simboard::Board &board, const sim::SonviraChip &chip);
    ~RunTraceOutputs();

    // Before the run: opens the trace files. False with a message when one cannot be written.
    bool open(std::string &error);
    // As the run goes (each distance line, say): moves the board's logs into the traces, which
    // empties them, and prints the frames the chip model parsed since the last call. A write to
    // a trace that fails stops the run (stopAfterFailedOutput) and the traces with it.
    void collect();
    // After the run: the rest, the traces' ends, the viewers' files beside them. False when
    // writing failed, at the end or as the run went.
    bool finish(std::string &error);

private:
    bool checkWrites();  // false, and the run stopped, once a trace's write has failed

    const sim::RunSetup &setup_;
    simboard::Board &board_;
    const sim::SonviraChip &chip_;
    std::ofstream file_;
    std::unique_ptr<trace::VcdSink> vcd_;
    std::unique_ptr<trace::SrSessionSink> sr_;
    std::unique_ptr<trace::LineStream> stream_;
    FILE *framesOut_;
    uint64_t nextFrame_ = 0;  // sequence number of the next frame to print
    trace::LineLogTaker taker_;  // the board's logs, each entry once
    std::string failure_;     // the first failed write
};

}  // namespace apps

#endif
