// The simulated board's transfer logs as a line log, and the trace outputs of a run: the VCD file
// of --vcd and the frame log of --frames, fed as the run goes.
#ifndef TRACE_BOARD_TRACE_H
#define TRACE_BOARD_TRACE_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "platform/sim/board.h"
#include "sim/run_options.h"
#include "sim/sonvira_chip.h"
#include "trace/vcd_writer.h"

namespace trace {

// What the board's SPI0, UART0 and GPIOA models have logged (since the last power-on reset or
// the last take).
LineLog lineLogOf(sim::Board &board);
// The same, and the board's logs emptied: the next take starts where this one ended.
LineLog takeLineLog(sim::Board &board);

// The outputs --vcd FILE [--vcd-window T0:T1] and --frames ask for, shared by the programs that
// run the firmware against the chip model.
class RunTraceOutputs {
public:
    RunTraceOutputs(const sim::RunOptions &options, sim::Board &board, const sim::SonviraChip &chip);
    ~RunTraceOutputs();

    // Before the run: opens the trace file. False with a message when it cannot be written.
    bool open(std::string &error);
    // As the run goes (each distance line, say): moves the board's logs into the trace, which
    // empties them, and prints the frames the chip model parsed since the last call.
    void collect();
    // After the run: the rest, the trace's end, the file closed. False when writing failed.
    bool finish(std::string &error);

private:
    const sim::RunOptions &options_;
    sim::Board &board_;
    const sim::SonviraChip &chip_;
    std::ofstream file_;
    std::unique_ptr<VcdStream> vcd_;
    FILE *framesOut_;
    uint64_t nextFrame_ = 0;  // sequence number of the next frame to print
};

}  // namespace trace

#endif
