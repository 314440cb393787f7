// Runs the firmware's own main on the simulated board against the chip model, and stops it from
// inside a platform call after a given number of distance lines.
#ifndef SIM_RUN_ENGINE_H
#define SIM_RUN_ENGINE_H

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/sim/board.h"
#include "sim/distance_lines.h"
#include "sim/fault.h"
#include "sim/scene.h"
#include "sim/sonvira_chip.h"
#include "sim/wire_faults.h"

namespace sim {

struct RunSetup {
    Scene scene = defaultScene();
    int lines = 5;  // 0: until interrupted or a fault
    ChipPresence chip = ChipPresence::ok;
    ChipFaultHook faultHook;  // optional: alter or drop single bytes in and out of the chip
    WireFaultPlan faults;     // optional: faults on the wire drawn from a seed (after faultHook)
    // Virtual time without a distance line after which the run counts as hung.
    double watchdogSeconds = kWatchdogSeconds;
    // Called as each line completes / as each UART character has left the wire.
    std::function<void(const protocol::DistanceLine &)> onLine;
    std::function<void(const TimedByte &)> onUartByte;
    // false for long runs: lines and bytes go only to the callbacks, the board's logs are emptied
    // after each line, and the report keeps counts and counters alone.
    bool keepLogs = true;
    // Set from outside (a signal handler): the run ends at the firmware's next wait.
    const std::atomic<bool> *interrupt = nullptr;
};

enum class RunEnd {
    lines,        // the requested lines were sent
    fault,        // a fault stopped the run first: an unmodelled access, no progress, main returned
    interrupted,  // ended from outside before its lines
};

struct RunReport {
    RunEnd end = RunEnd::lines;
    std::vector<Fault> faults;  // what stopped the run, when it ended in a fault
    size_t lineCount = 0;
    std::vector<protocol::DistanceLine> lines;
    std::vector<TimedByte> uartBytes;                 // every character, with the time it left the wire
    std::vector<simboard::SpiTransfer> spiTransfers;  // every SPI frame of the run, from the board's log
    double endSeconds = 0;                            // virtual time when the run stopped
    uint64_t endCycle = 0;
    double lastDistance = 0;  // the firmware's `distance` at the stop
    bool chipAttached = true;
    ChipCounters chip;  // zero when no chip was attached
    bool faultsPlanned = false;
    WireFaultCounts injected;
    simboard::SpiCounters spi;
    simboard::UartCounters uart;
    simboard::BusCounters bus;

    bool finished() const { return end == RunEnd::lines; }
};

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

// "5 lines in 8.771 s of virtual time; chip: 0 protocol errors ...; SPI: 0 overruns ..." for a
// run's report, then a "  FAULT ..." line for each fault, as the emulator reports them.
std::string summarize(const RunReport &report);

}  // namespace sim

#endif
