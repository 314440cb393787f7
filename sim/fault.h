// What stops a run of the firmware before its lines are out, the same for the host simulation and
// the emulated board, so that both report it alike and exit with status 1.
#ifndef SIM_FAULT_H
#define SIM_FAULT_H

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class FaultKind {
    none,
    badAccess,     // an access the memories refuse (a store to flash): the run stops at once
    unmodelled,    // where the part may answer and the board model has nothing: the run stops at once
    hardFault,     // the core took its HardFault exception
    exception,     // the core took another exception (SVCall), which has no handler of its own
    handlerSpin,   // the CPU parked in a handler that spins, Default_Handler or a fault's
    noProgress,    // virtual time went on without a distance line: the run's own guard, not the board's
    mainReturned,  // main came back, which the firmware never does
    engine,        // the emulation engine stopped for a reason of its own
    asleep,        // the core sleeps (WFI, WFE) and nothing on the board can wake it
};

const char *faultKindName(FaultKind kind);

struct Fault {
    FaultKind kind = FaultKind::none;
    uint32_t pc = 0;  // 0 where no program counter is known (the host simulation)
    uint64_t cycle = 0;
    std::string text;  // one line: what, where (address, access kind, program counter, symbol)
};

// Virtual time without a distance line after which a run counts as hung; a pass takes 1.742 s.
// The run's guard, not a watchdog of the board (the firmware runs none).
constexpr double kWatchdogSeconds = 2.0;

// An access the board model cannot answer where the part may: `what` ("read of 4 bytes at
// 0x400a1000") at `place` (GPIOA+0x1000) by `by` (empty where it is not known), worded as the
// model's limit, not the firmware's fault.
std::string unmodelledAccess(const std::string &what, const std::string &place, const std::string &by);

// "bad access at cycle 1,234: write of 4 bytes at 0x400b0000 (no modelled register)".
std::string describeFault(const Fault &fault);

// "1,234,567": digits grouped by thousands.
std::string groupedDigits(uint64_t value);

}  // namespace sim

#endif
