/*
 * Puts the chip model and the board into a known starting state, then turns the board's UART
 * characters into timed bytes and distance lines. Characters arrive through an observer that
 * points at the watch, so the board must outlive it.
 */
#include "sim/wiring.h"

namespace sim {

void wireChip(simboard::Board &board, SonviraChip &chip, ChipPresence presence, const Scene &scene,
              const ChipFaultHook &faultHook)
{
    chip.reset();
    chip.setScene(scene);
    chip.setFaultHook(faultHook);
    chip.setPowerLosses({});
    chip.setUndrivenByte(presence == ChipPresence::absentLow ? 0x00 : 0xFF);
    // With no device attached the bus itself supplies the idle level, so it is set here as well as
    // in the chip.
    board.spi().attach(presence == ChipPresence::ok ? &chip : nullptr);
    board.spi().setFloatingHigh(presence != ChipPresence::absentLow);
}

UartLineWatch::UartLineWatch(simboard::Board &board, bool keepLogs, Hooks hooks)
    : board_(board), keepLogs_(keepLogs), hooks_(std::move(hooks))
{
    board_.uart().setObserver([this](const simboard::UartChar &c) { onChar(c); });
}

UartLineWatch::~UartLineWatch() { board_.uart().setObserver({}); }

size_t UartLineWatch::State::bytesUsed() const
{
    // The collector's own size is already inside sizeof *this, so it is taken off once.
    return sizeof *this + bytes.capacity() * sizeof(TimedByte) + collector.bytesUsed() - sizeof collector;
}

void UartLineWatch::restore(const State &state)
{
    collector_ = state.collector;
    bytes_ = state.bytes;
    lineCount_ = state.lineCount;
}

void UartLineWatch::onChar(const simboard::UartChar &c)
{
    const simboard::Clock &clock = board_.clock();
    const TimedByte byte{clock.secondsAt(c.start) + c.bits() * c.bitCycles / clock.cpuHz(), c.byte};
    if (keepLogs_) bytes_.push_back(byte);
    if (hooks_.onByte) hooks_.onByte(byte);
    // A grown line list is the sign that this character completed a line.
    const size_t before = collector_.lines().size();
    collector_.add(byte.value, byte.seconds);
    if (collector_.lines().size() == before) return;
    ++lineCount_;
    // The hook gets a reference into the collector, so it must run before the clear below and copy
    // what it keeps.
    if (hooks_.onLine) hooks_.onLine(collector_.lines().back());
    if (!keepLogs_) {
        collector_.clear();
        board_.clearLogs();
    }
}

}  // namespace sim
