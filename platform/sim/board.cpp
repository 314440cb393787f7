#include "platform/sim/board.h"

#include "platform/mspm0c110x/regs.h"

namespace simboard {

Board::Board()
    : sysctl_(clock_, counters_),
      iomux_(clock_, counters_),
      gpio_(clock_, counters_),
      uart_(clock_, counters_),
      spi_(clock_, counters_),
      peripherals_{&sysctl_, &iomux_, &gpio_, &uart_, &spi_}
{
    powerOnReset();
}

void Board::powerOnReset()
{
    for (Peripheral *p : peripherals_) p->powerOnReset();
    clock_.reset(sysctl_.cpuHz());
    counters_ = {};
    uart_.clearCounters();
    spi_.clearCounters();
    clearLogs();
}

void Board::clearLogs()
{
    gpio_.clearLog();
    uart_.clearLog();
    spi_.clearLog();
}

Peripheral *Board::decode(uint32_t address)
{
    for (Peripheral *p : peripherals_)
        if (address - p->base() < mspm0::kPeripheralSpan) return p;
    return nullptr;
}

std::optional<uint32_t> Board::read(uint32_t address, unsigned size)
{
    uint32_t value = 0;
    Peripheral *p = decode(address);
    if (p && p->read(address - p->base(), size, value)) return value;
    ++counters_.unmodelled;
    if (unmodelledHook_) unmodelledHook_(address, size, false);
    return std::nullopt;
}

bool Board::write(uint32_t address, uint32_t value, unsigned size)
{
    Peripheral *p = decode(address);
    if (p && p->write(address - p->base(), value, size)) return true;
    ++counters_.unmodelled;
    if (unmodelledHook_) unmodelledHook_(address, size, true);
    return false;
}

void Board::delay(uint32_t cycles)
{
    clock_.advance(cycles);
    if (delayHook_) delayHook_(cycles);
}

Board &board()
{
    static Board instance;
    return instance;
}

}  // namespace simboard
