/*
 * Gathers the board's clock rate, current cycle and SPI, UART and port logs into one line log,
 * optionally emptying the board's logs afterwards.
 */
#include "trace/board_trace.h"

namespace trace {

LineLog lineLogOf(simboard::Board &board)
{
    LineLog log;
    log.cpuHz = board.clock().cpuHz();
    log.endCycle = board.clock().now();
    log.spiClockIdleHigh = board.spi().settings().polarity;
    log.spi = board.spi().log();
    log.uart = board.uart().log();
    log.port = board.gpio().changes();
    return log;
}

LineLog takeLineLog(simboard::Board &board)
{
    // Must come before the clearing below.
    LineLog log = lineLogOf(board);
    board.spi().clearLog();
    board.uart().clearLog();
    board.gpio().clearLog();
    return log;
}

}  // namespace trace
