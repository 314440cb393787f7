// Faults on the SPI wire between the board and the chip, drawn from a seed so that a run repeats
// byte for byte: flipped bits and undriven bytes on controller-in, flipped bits on controller-out,
// power glitches and spans with the chip unplugged.
#ifndef SIM_WIRE_FAULTS_H
#define SIM_WIRE_FAULTS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/sonvira_chip.h"

namespace sim {

struct WireFaultPlan {
    uint64_t seed = 0;
    double misoFlip = 0;                // per answer byte: one bit flipped on its way to the board
    double misoDrop = 0;                // per answer byte: the chip does not drive it (it goes out one filler late)
    double mosiFlip = 0;                // per byte reaching the chip: one bit flipped
    std::vector<double> chipResets;     // power glitches: the chip's state lost at these times
    std::vector<PowerLoss> chipAbsent;  // unplugged from .off until .on, then back from power-up

    bool any() const
    {
        return misoFlip > 0 || misoDrop > 0 || mosiFlip > 0 || !chipResets.empty() || !chipAbsent.empty();
    }
};

// What was injected. Resets and absences count once their time has come.
struct WireFaultCounts {
    uint64_t misoFlips = 0;
    uint64_t misoDrops = 0;
    uint64_t mosiFlips = 0;
    uint64_t chipResets = 0;
    uint64_t chipAbsences = 0;
};

class WireFaults {
public:
    explicit WireFaults(WireFaultPlan plan = {});

    // Makes the byte faults the chip's fault hook, after the caller's own `inner` hook, and gives
    // it the power losses. The hook keeps what it needs alive: the chip may outlive this object.
    void attach(SonviraChip &chip, ChipFaultHook inner = {}) const;
    // One byte through the hook: each decision depends only on the seed and the byte's place in
    // its direction, so the same seed gives the same faults wherever the firmware runs.
    void onByte(ChipByteEvent &event) const;
    WireFaultCounts counts(double seconds) const;
    const WireFaultPlan &plan() const { return plan_; }

    // What a snapshot keeps of the faults: how many bytes each direction has drawn for and what
    // was injected; the plan stays.
    struct Draws;
    Draws save() const;
    void restore(const Draws &draws);

private:
    WireFaultPlan plan_;
    std::shared_ptr<Draws> draws_;
};

struct WireFaults::Draws {
    uint64_t misoIndex = 0;  // answer bytes seen so far
    uint64_t mosiIndex = 0;  // bytes on their way to the chip seen so far
    WireFaultCounts counts;
};

// "injected 3 MISO bit flips, ...; the chip saw 2 bytes altered, ..., 1 power loss, 12 bytes
// without power": the counts both programs report after a run with faults.
std::string describeWireFaults(const WireFaultCounts &injected, const ChipCounters &chip);

}  // namespace sim

#endif
