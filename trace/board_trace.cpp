#include "trace/board_trace.h"

#include <cerrno>
#include <cstring>

#include "trace/frame_log.h"

namespace trace {

LineLog lineLogOf(sim::Board &board)
{
    LineLog log;
    log.cpuHz = board.clock().cpuHz();
    log.endCycle = board.clock().now();
    log.spiClockIdleHigh = board.spi().settings().polarity;
    log.spi.reserve(board.spi().log().size());
    for (const sim::SpiTransfer &t : board.spi().log()) {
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
    for (const sim::UartChar &c : board.uart().log()) {
        UartCharacter u;
        u.startCycle = c.start;
        u.bitCycles = c.bitCycles;
        u.value = c.byte;
        u.dataBits = c.dataBits;
        u.parity = c.parity == sim::UartParity::none   ? Parity::none
                   : c.parity == sim::UartParity::even ? Parity::even
                                                       : Parity::odd;
        u.stopBits = c.stopBits;
        log.uart.push_back(u);
    }
    for (const sim::GpioChange &g : board.gpio().changes()) log.port.push_back({g.cycle, g.dout, g.doe});
    return log;
}

LineLog takeLineLog(sim::Board &board)
{
    LineLog log = lineLogOf(board);
    board.spi().clearLog();
    board.uart().clearLog();
    board.gpio().clearLog();
    return log;
}

RunTraceOutputs::RunTraceOutputs(const sim::RunOptions &options, sim::Board &board, const sim::SonviraChip &chip)
    : options_(options), board_(board), chip_(chip), framesOut_(options.raw ? stderr : stdout)
{}

RunTraceOutputs::~RunTraceOutputs() = default;

bool RunTraceOutputs::open(std::string &error)
{
    if (options_.vcdFile.empty()) return true;
    file_.open(options_.vcdFile, std::ios::binary | std::ios::trunc);
    if (!file_) {
        error = "--vcd: cannot write '" + options_.vcdFile + "': " + std::strerror(errno);
        return false;
    }
    vcd_ = std::make_unique<VcdStream>(file_, options_.vcdWindow);
    return true;
}

void RunTraceOutputs::collect()
{
    if (vcd_) vcd_->add(takeLineLog(board_));
    if (!options_.frames) return;
    for (const sim::ChipFrame &f : chip_.frames()) {
        if (f.sequence < nextFrame_) continue;
        if (f.sequence > nextFrame_) {
            std::fprintf(framesOut_, "(frames #%llu to #%llu left the chip model's log unseen)\n",
                         static_cast<unsigned long long>(nextFrame_), static_cast<unsigned long long>(f.sequence - 1));
        }
        std::fprintf(framesOut_, "%s\n", describeFrame(f).c_str());
        nextFrame_ = f.sequence + 1;
    }
    std::fflush(framesOut_);
}

bool RunTraceOutputs::finish(std::string &error)
{
    collect();
    if (options_.frames && options_.chip != sim::ChipPresence::ok) {
        std::fprintf(framesOut_, "(no chip on the bus: no frames were parsed)\n");
    }
    if (!vcd_) return true;
    vcd_->finish(board_.clock().now());
    vcd_.reset();
    file_.close();
    if (!file_) {
        error = "--vcd: writing '" + options_.vcdFile + "' failed";
        return false;
    }
    return true;
}

}  // namespace trace
