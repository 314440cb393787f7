// The simulated board's transfer logs as a line log, for the VCD writer.
#ifndef TRACE_BOARD_TRACE_H
#define TRACE_BOARD_TRACE_H

#include "platform/sim/board.h"
#include "trace/vcd_writer.h"

namespace trace {

// What the board's SPI0, UART0 and GPIOA models have logged (since the last power-on reset or
// the last take).
LineLog lineLogOf(simboard::Board &board);
// The same, and the board's logs emptied: the next take starts where this one ended.
LineLog takeLineLog(simboard::Board &board);

// Takes the board's logs as takeLineLog does, without what an earlier take handed on: a board a
// debugger took back re-lives its past, and its trace is given once. Each list's entries start
// strictly later one after another, so the start of the last one handed on marks what was.
class LineLogTaker {
public:
    LineLog take(simboard::Board &board);

private:
    uint64_t resets_ = 0;  // the board's power-on resets at the last take
    bool any_ = false;
    uint64_t spi_ = 0, uart_ = 0, port_ = 0, end_ = 0;
};

}  // namespace trace

#endif
