// Virtual CPU clock of the simulated board: time moves only when the firmware waits.
#ifndef PLATFORM_SIM_CLOCK_H
#define PLATFORM_SIM_CLOCK_H

#include <cstdint>

#include "platform/sysctl.h"

namespace simboard {

class Clock {
public:
    // Cycle 0 at `hz`.
    void reset(uint32_t hz)
    {
        cycles_ = 0;
        hz_ = hz;
        baseCycle_ = 0;
        baseSeconds_ = 0.0;
    }

    uint64_t now() const { return cycles_; }
    void advance(uint64_t cycles) { cycles_ += cycles; }

    uint32_t cpuHz() const { return hz_; }

    // The CPU runs at `hz` from the present cycle on; the cycles before keep their times.
    void setCpuHz(uint32_t hz)
    {
        if (hz == hz_) return;
        baseSeconds_ = secondsAt(cycles_);
        baseCycle_ = cycles_;
        hz_ = hz;
    }

    // Virtual time of `cycle`, exact for cycles since the last frequency change.
    double secondsAt(uint64_t cycle) const
    {
        return baseSeconds_ + (static_cast<double>(cycle) - static_cast<double>(baseCycle_)) / hz_;
    }
    double seconds() const { return secondsAt(cycles_); }

private:
    uint64_t cycles_ = 0;
    uint32_t hz_ = PLATFORM_SYSOSC_BASE_HZ;  // the oscillator out of reset
    uint64_t baseCycle_ = 0;
    double baseSeconds_ = 0.0;
};

}  // namespace simboard

#endif
