// A run of the emulated board on the bench: virtual time held to the wall clock at a pace, a
// debugger that may halt the core, and outputs served while the run waits for its time.
#ifndef EMU_LIVE_RUN_H
#define EMU_LIVE_RUN_H

#include <functional>
#include <optional>

#include "emu/emulator.h"
#include "emu/gdb_server.h"
#include "emu/live_ends.h"

namespace emu {

struct LiveSetup {
    double pace = 0;           // virtual seconds per wall second; 0: as fast as the host goes
    GdbServer *gdb = nullptr;  // optional, made on `ends`
    // The GDB server's and the control port's, when there is either: served between the slices.
    LiveEnds *ends = nullptr;
    // Called often with the virtual time the wall clock stands at (infinity at the end): for
    // outputs that hand on what is due.
    std::function<void(double virtualNow)> serve;
    // Optional, with `gdb`: a halt the run asks for itself (a scenario's failed expectation),
    // found inside the core's run, at its access or ahead of it (a character's end, known when the
    // firmware writes it): the cycle to halt at, for which whoever asked set Emulator::pauseAt. Once the core
    // is there the GDB server holds it, and `held` is told the virtual time it stands at, after
    // which `haltDue` answers no more halt.
    std::function<std::optional<uint64_t>()> haltDue;
    std::function<void(double virtualSeconds)> held;
};

struct LiveResult {
    sim::RunReport report;
    bool killed = false;  // the debugger ended the run
};

LiveResult runLive(Emulator &emulator, const LiveSetup &setup);

}  // namespace emu

#endif
