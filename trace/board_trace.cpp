#include "trace/board_trace.h"


namespace trace {

LineLog lineLogOf(simboard::Board &board)
{
    LineLog log;
    log.cpuHz = board.clock().cpuHz();
    log.endCycle = board.clock().now();
    log.spiClockIdleHigh = board.spi().settings().polarity;
    log.spi.reserve(board.spi().log().size());
    for (const simboard::SpiTransfer &t : board.spi().log()) {
        SpiTransfer s;
        s.startCycle = t.start;
        s.bitCycles = t.bitCycles;
        s.mosi = t.mosi;
        s.miso = t.miso;
        s.bits = t.dataBits < 8 ? t.dataBits : 8;  // the model carries the low 8 bits of longer frames
        s.clockIdleHigh = t.polarity;
        s.sampleSecondEdge = t.phase;
        s.lsbFirst = !t.msbFirst;
        log.spi.push_back(s);
    }
    log.uart.reserve(board.uart().log().size());
    for (const simboard::UartChar &c : board.uart().log()) {
        UartCharacter u;
        u.startCycle = c.start;
        u.bitCycles = c.bitCycles;
        u.value = c.byte;
        u.dataBits = c.dataBits;
        u.parity = c.parity == simboard::UartParity::none   ? Parity::none
                   : c.parity == simboard::UartParity::even ? Parity::even
                                                       : Parity::odd;
        u.stopBits = c.stopBits;
        log.uart.push_back(u);
    }
    for (const simboard::GpioChange &g : board.gpio().changes()) log.port.push_back({g.cycle, g.dout, g.doe});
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

}  // namespace trace
