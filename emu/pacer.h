// Holds virtual time to the wall clock: each virtual second lasts 1/pace wall seconds, measured
// from one anchor so that no error accumulates; a halt moves the anchor by the halt's length.
#ifndef EMU_PACER_H
#define EMU_PACER_H

#include <chrono>

namespace emu {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    // `pace` virtual seconds per wall second (1: real time).
    explicit Pacer(double pace) : pace_(pace) {}

    double pace() const { return pace_; }
    // Virtual time `virtualSeconds` is now: the anchor.
    void start(double virtualSeconds);
    // Wall seconds left until `virtualSeconds` is due; 0 or less when it is already.
    double secondsUntil(double virtualSeconds) const;
    // The virtual time the wall clock stands at now.
    double virtualNow() const;
    // Virtual time stands still from now until resume(): the anchor moves by the halt.
    void hold();
    void resume();
    bool held() const { return held_; }

private:
    double pace_;
    bool started_ = false;
    bool held_ = false;
    Clock::time_point anchorWall_{};
    double anchorVirtual_ = 0;
    Clock::time_point heldAt_{};
};

}  // namespace emu

#endif
