/*
 * Keeps the debugger's breakpoints, watchpoints and one stepped range, pairing each breakpoint and
 * the range's end with a code hook in the engine. Watchpoints have no hook: they are a plain list
 * that watchpointHit searches for a given access. A hook's number is stored because taking it out
 * needs both number and address.
 */
#include "emu/debug_points.h"

namespace emu {

void DebugPoints::addBreakpoint(uint32_t address)
{
    // A second entry for the address would outlive removeBreakpoint, which takes out one.
    if (breakpointAt(address)) return;
    breakpoints_.push_back({address, engine_.hookCode(address, Engine::Hook::breakpoint)});
}

void DebugPoints::removeBreakpoint(uint32_t address)
{
    for (auto it = breakpoints_.begin(); it != breakpoints_.end(); ++it) {
        if (it->address != address) continue;
        // Copied out because erase invalidates the iterator.
        const size_t hook = it->hook;
        breakpoints_.erase(it);
        engine_.unhookCode(hook, address);
        return;
    }
}

bool DebugPoints::breakpointAt(uint32_t address) const
{
    for (const Breakpoint &b : breakpoints_)
        if (b.address == address) return true;
    return false;
}

bool DebugPoints::breakpointIn(uint32_t begin, uint32_t end) const
{
    for (const Breakpoint &b : breakpoints_)
        if (b.address >= begin && b.address < end) return true;
    return false;
}

void DebugPoints::addWatchpoint(uint32_t address, uint32_t length, WatchKind kind)
{
    watchpoints_.push_back({address, length, kind});
}

void DebugPoints::removeWatchpoint(uint32_t address, uint32_t length, WatchKind kind)
{
    for (auto it = watchpoints_.begin(); it != watchpoints_.end(); ++it) {
        if (it->address == address && it->length == length && it->kind == kind) {
            watchpoints_.erase(it);
            return;
        }
    }
}

const DebugPoints::Watchpoint *DebugPoints::watchpointHit(uint32_t address, unsigned size, bool write) const
{
    for (const Watchpoint &w : watchpoints_) {
        // A read watch matches when both comparisons are false. Ranges overlap if each begins
        // before the other ends: a word access at 0x20000000 meets a one-byte watch at 0x20000002.
        const bool kindMatches = w.kind == WatchKind::access || (w.kind == WatchKind::write) == write;
        if (kindMatches && address < w.address + w.length && w.address < address + size) return &w;
    }
    return nullptr;
}

void DebugPoints::stepInRange(uint32_t begin, uint32_t end)
{
    // rangeHook_ holds one hook, so the old one comes out first.
    endRangeStep();
    if (end <= begin) return;
    rangeHook_ = engine_.hookCode(end, Engine::Hook::rangeEnd);
    rangeBegin_ = begin;
    rangeEnd_ = end;
}

void DebugPoints::endRangeStep()
{
    if (!rangeStepping()) return;
    const uint32_t end = rangeEnd_;
    rangeBegin_ = rangeEnd_ = 0;
    engine_.unhookCode(rangeHook_, end);
}

}  // namespace emu
