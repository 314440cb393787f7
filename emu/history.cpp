#include "emu/history.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace emu {

History::History(Emulator &emulator, double seconds)
    : emulator_(emulator),
      seconds_(seconds),
      boundCycles_(static_cast<uint64_t>(std::ceil(seconds * emulator.board().clock().cpuHz())))
{
    if (enabled()) restart();
}

History::~History() = default;

uint64_t History::begin() const
{
    return checkpoints_.empty() ? emulator_.machine().cycles() : checkpoints_.front().cycle;
}

size_t History::bytes() const
{
    size_t n = checkpoints_.capacity() * sizeof(Checkpoint);
    for (const Checkpoint &c : checkpoints_) n += c.state->bytes();
    return n;
}

void History::restart()
{
    checkpoints_.clear();
    pendingChange_ = false;
    epoch_ = emulator_.epoch();
    if (enabled()) take();
}

void History::take(bool change)
{
    const uint64_t now = emulator_.machine().cycles();
    // What lay ahead of this point is gone (a change), or it is this point again.
    while (!checkpoints_.empty() && checkpoints_.back().cycle >= now) checkpoints_.pop_back();
    checkpoints_.push_back({now, emulator_.snapshot(), change});
    seen_ = now;
    trim();
}

void History::trim()
{
    // The oldest checkpoint kept is the last one at least the bound behind the newest.
    const uint64_t newest = checkpoints_.back().cycle;
    if (newest < boundCycles_) return;
    const uint64_t oldest = newest - boundCycles_;
    size_t drop = 0;
    while (drop + 1 < checkpoints_.size() && checkpoints_[drop + 1].cycle <= oldest) ++drop;
    checkpoints_.erase(checkpoints_.begin(), checkpoints_.begin() + static_cast<std::ptrdiff_t>(drop));
}

void History::advanced()
{
    if (!enabled()) return;
    if (emulator_.epoch() != epoch_) return restart();
    const uint64_t from = seen_;
    seen_ = emulator_.machine().cycles();
    if (seen_ > from) replayChanges(from);
    // Re-living its past the board passes checkpoints it already has.
    const uint64_t now = emulator_.machine().cycles();  // a change taken again may have moved it
    if (checkpoints_.empty() || (checkpoints_.back().cycle < now && now - checkpoints_.back().cycle >= kCheckpointCycles))
        take();
}

bool History::changing()
{
    if (!enabled()) return false;
    if (emulator_.epoch() != epoch_) restart();
    pendingChange_ = true;
    const bool past = emulator_.reliving();
    if (past) emulator_.leavePast();
    return past;
}

void History::changed()
{
    if (!pendingChange_) return;
    pendingChange_ = false;
    if (emulator_.epoch() != epoch_) return restart();
    take(true);
}

void History::replayChanges(uint64_t from)
{
    Machine &m = emulator_.machine();
    const uint64_t now = m.cycles();
    // The last change crossed holds those before it: the board met them all before it was made.
    // From the newest back, so a board going forward at its present looks at one checkpoint only.
    const Checkpoint *last = nullptr;
    for (auto c = checkpoints_.rbegin(); c != checkpoints_.rend() && c->cycle > from && !last; ++c)
        if (c->change && c->cycle <= now) last = &*c;
    if (!last) return;
    emulator_.restore(*last->state);
    if (now > last->cycle) m.runToCycle(now, false);
    m.meetBreakpointHere();  // a breakpoint where the board stands stops it, as it did
}

size_t History::lastBefore(uint64_t cycle) const
{
    size_t k = 0;
    while (k + 1 < checkpoints_.size() && checkpoints_[k + 1].cycle < cycle) ++k;
    return k;
}

bool History::stepBack()
{
    if (!enabled() || emulator_.epoch() != epoch_) return false;
    const uint64_t now = emulator_.machine().cycles();
    if (now <= begin()) return false;
    toBoundaryBefore(lastBefore(now), now);
    return true;
}

void History::toBoundaryBefore(size_t checkpoint, uint64_t cycle)
{
    emulator_.restore(*checkpoints_[checkpoint].state);
    const BoundaryBefore found = emulator_.machine().runToBoundaryBefore(cycle);
    if (found.end == SeekEnd::passed) {
        // An exception nothing foretold took the core past the boundary: run on to it again.
        emulator_.restore(*checkpoints_[checkpoint].state);
        emulator_.machine().runToCycle(found.cycle, false);
    }
    seen_ = emulator_.machine().cycles();
}

bool History::continueBack(DebugStop &stop)
{
    stop = {};
    if (!enabled() || emulator_.epoch() != epoch_) return false;
    const uint64_t now = emulator_.machine().cycles();
    if (now <= begin()) return false;
    Machine &m = emulator_.machine();
    struct Hit {
        uint64_t cycle;  // a breakpoint's before its instruction, a watchpoint's after the access
        DebugStop stop;
        // Going back, a watchpoint stops before the instruction that met it.
        uint64_t order() const { return stop.kind == DebugStop::Kind::watchpoint ? 2 * cycle - 1 : 2 * cycle; }
    };
    // From the newest stretch back, each run on from its checkpoint to the next with the points set.
    for (size_t k = lastBefore(now) + 1; k-- > 0;) {
        emulator_.restore(*checkpoints_[k].state);
        const uint64_t start = checkpoints_[k].cycle;
        const uint64_t end = k + 1 < checkpoints_.size() && checkpoints_[k + 1].cycle < now ? checkpoints_[k + 1].cycle : now;
        std::vector<Hit> hits;
        // A breakpoint where the stretch begins, which running on from it steps over.
        if (const std::optional<uint32_t> at = m.breakpointHere())
            hits.push_back({start, {DebugStop::Kind::breakpoint, *at, WatchKind::write}});
        for (;;) {
            if (m.runToCycle(end, true) != SeekEnd::point) break;
            const DebugStop &s = m.debugStop();
            const bool breakpoint = s.kind == DebugStop::Kind::breakpoint;
            if (breakpoint ? m.cycles() < now : m.cycles() <= now) hits.push_back({m.cycles(), s});
            if (m.cycles() >= end) break;
        }
        if (hits.empty()) continue;
        const Hit last = *std::max_element(hits.begin(), hits.end(),
                                           [](const Hit &a, const Hit &b) { return a.order() < b.order(); });
        if (last.stop.kind == DebugStop::Kind::watchpoint) {
            toBoundaryBefore(k, last.cycle);
        } else {
            emulator_.restore(*checkpoints_[k].state);
            if (last.cycle != start) m.runToCycle(last.cycle, false);
            seen_ = m.cycles();
        }
        stop = last.stop;
        return true;
    }
    emulator_.restore(*checkpoints_.front().state);
    seen_ = m.cycles();
    return false;
}

}  // namespace emu
