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

}  // namespace trace

#endif
