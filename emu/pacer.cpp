/*
 * Converts between virtual seconds and the steady clock through the anchor pair start() sets;
 * during a hold both conversions use the instant it began, so their answers freeze.
 */
#include "emu/pacer.h"

namespace emu {

void Pacer::start(double virtualSeconds)
{
    anchorWall_ = Clock::now();
    anchorVirtual_ = virtualSeconds;
    started_ = true;
    held_ = false;
}

double Pacer::secondsUntil(double virtualSeconds) const
{
    if (!started_) return 0;
    const Clock::time_point now = held_ ? heldAt_ : Clock::now();
    const double elapsed = std::chrono::duration<double>(now - anchorWall_).count();
    // At pace 2 from anchor 10, second 14 is due after 2 wall seconds; with 0.5 elapsed, 1.5
    // remain.
    return (virtualSeconds - anchorVirtual_) / pace_ - elapsed;
}

double Pacer::virtualNow() const
{
    if (!started_) return anchorVirtual_;
    const Clock::time_point now = held_ ? heldAt_ : Clock::now();
    return anchorVirtual_ + std::chrono::duration<double>(now - anchorWall_).count() * pace_;
}

void Pacer::hold()
{
    if (held_ || !started_) return;
    held_ = true;
    heldAt_ = Clock::now();
}

void Pacer::resume()
{
    if (!held_) return;
    held_ = false;
    anchorWall_ += Clock::now() - heldAt_;
}

}  // namespace emu
