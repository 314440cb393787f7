/*
 * Copies what the board's SPI, UART and GPIO models logged into a LineLog, with the clock rate and
 * the end cycle beside them. A plain copy leaves the board's logs alone, while a take empties them
 * as well. The taker filters a take against the starts it remembers from earlier ones, and forgets
 * those after a power-on reset.
 */
#include "trace/board_trace.h"

#include <algorithm>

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
    LineLog log = lineLogOf(board);
    board.spi().clearLog();
    board.uart().clearLog();
    board.gpio().clearLog();
    return log;
}

namespace {

// Drops the entries that start no later than `last`, and moves `last` to the newest kept.
template <class Entry, class Start>
void dropHandedOn(std::vector<Entry> &entries, bool any, uint64_t &last, Start start)
{
    // Before the first take `last` is a bare 0, and an entry starting at cycle 0 would be lost, as
    // 0 <= 0.
    if (any) {
        size_t first = 0;
        while (first < entries.size() && start(entries[first]) <= last) ++first;
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(first));
    }
    if (!entries.empty()) last = start(entries.back());
}

}  // namespace

LineLog LineLogTaker::take(simboard::Board &board)
{
    LineLog log = takeLineLog(board);
    if (board.powerOnResets() != resets_) {
        resets_ = board.powerOnResets();  // time began again: nothing since was handed on
        any_ = false;
        spi_ = uart_ = port_ = end_ = 0;
    }
    dropHandedOn(log.spi, any_, spi_, [](const simboard::SpiTransfer &t) { return t.start; });
    dropHandedOn(log.uart, any_, uart_, [](const simboard::UartChar &c) { return c.start; });
    dropHandedOn(log.port, any_, port_, [](const simboard::GpioChange &c) { return c.cycle; });
    any_ = true;
    // With the board taken back from cycle 900 to 600, the log still ends at 900.
    end_ = std::max(end_, log.endCycle);
    log.endCycle = end_;
    return log;
}

}  // namespace trace
