// Runs the firmware's own main on the simulated board against the chip model, and stops it from
// inside a platform call after a given number of distance lines.
#ifndef SIM_RUN_ENGINE_H
#define SIM_RUN_ENGINE_H

#include "platform/sim/board.h"
#include "sim/run.h"
#include "sim/sonvira_chip.h"

namespace sim {

class RunEngine {
public:
    RunEngine() = default;
    RunEngine(const RunEngine &) = delete;
    RunEngine &operator=(const RunEngine &) = delete;

    // Power-on reset of the board and of the firmware's statics, the chip (reset, scene, hook)
    // attached or left off, main run until the stop. One run at a time: the board is shared.
    RunReport run(const RunSetup &setup);

    // The chip model used by the runs; its settings beyond the scene (address, cycle time, log
    // capacity) may be changed before a run, and its state read after one.
    SonviraChip &chip() { return chip_; }
    simboard::Board &board() { return simboard::board(); }

private:
    SonviraChip chip_;
};

}  // namespace sim

#endif
