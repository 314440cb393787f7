#include "emu/live_run.h"

#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "emu/pacer.h"
#include "platform/mspm0c110x/regs.h"

namespace emu {

namespace {

// The core runs in slices of 10 ms of virtual time, between which the run is paced and the
// debugger served.
constexpr uint64_t kSliceCycles = mspm0::sysctl::kSysoscBaseHz / 100;
constexpr double kLongestNapSeconds = 0.002;

}  // namespace

LiveResult runLive(Emulator &emulator, const LiveSetup &setup)
{
    std::unique_ptr<Pacer> pacer;
    if (setup.pace > 0) {
        pacer = std::make_unique<Pacer>(setup.pace);
        pacer->start(emulator.seconds());
    }
    GdbServer *gdb = setup.gdb;
    LiveEnds *ends = setup.ends;
    if (gdb && !ends) throw std::runtime_error("a live run with a GDB server but not the ends it is served on");
    auto serve = [&](double now) {
        if (setup.serve) setup.serve(now);
    };
    // The debugger and the control port, waiting up to `ms` for either.
    auto serveEnds = [&](int ms) {
        if (ends) ends->serve(ms);
    };
    size_t resets = emulator.resetCount();
    auto now = [&]() { return pacer ? pacer->virtualNow() : emulator.seconds(); };
    LiveResult result;
    // An interrupt ends the run wherever it waits: for the wall clock, a debugger or a halt.
    while (!emulator.machine().interrupted()) {
        serveEnds(0);
        // A reset by the debugger or the control port: virtual time started again at 0.
        const bool gdbReset = gdb && gdb->takeResetNotice();
        if (gdbReset || emulator.resetCount() != resets) {
            resets = emulator.resetCount();
            serve(std::numeric_limits<double>::infinity());  // what was under way is out
            if (pacer) {
                pacer->start(emulator.seconds());
                pacer->hold();
            }
        }
        // The debugger took the board back: the wall clock holds it where it now stands.
        if (gdb && gdb->takeTimeJump() && pacer) {
            pacer->start(emulator.seconds());
            pacer->hold();
        }
        if (gdb) {
            if (gdb->killed()) {
                result.killed = true;
                break;
            }
            if (gdb->halted()) {
                if (pacer) pacer->hold();
                serve(now());
                serveEnds(20);
                continue;
            }
        }
        if (emulator.over()) break;
        if (emulator.reliving()) {
            // A stretch the board has lived already goes by at the host's speed, and silently, up
            // to where it had been, a slice at a time for the debugger; the wall clock takes it on
            // from there.
            emulator.relive(kSliceCycles);
            if (gdb) gdb->afterRun();
            if (pacer && !emulator.reliving()) {
                pacer->start(emulator.seconds());
                if (gdb && gdb->halted()) pacer->hold();
            }
            continue;
        }
        if (pacer) pacer->resume();
        emulator.runFor(kSliceCycles);
        if (gdb) gdb->afterRun();
        // The pause ends the run right after the instruction of a register access the part forbids;
        // for evidence ahead of the core, at the first block the engine starts at or after its cycle
        // (a stop mid-block would not resume cleanly): at most one basic block (a few instructions)
        // after it, or, in exact timing, at the last pass of a delay the closed form took whole (a
        // character's 41.7 ms wait after a line's last character), as for a Ctrl-C there.
        if (const std::optional<uint64_t> due = gdb && setup.haltDue ? setup.haltDue() : std::nullopt)
            if (emulator.machine().cycles() >= *due) {
                emulator.endPause();
                gdb->hold();
                if (setup.held) setup.held(emulator.seconds());
            }
        if (!pacer) {
            serve(now());
            continue;
        }
        // Waits for the wall clock, serving the debugger and the outputs meanwhile.
        for (;;) {
            const double left = pacer->secondsUntil(emulator.seconds());
            serve(pacer->virtualNow());
            if (left <= 0 || (gdb && gdb->halted()) || emulator.machine().interrupted()) break;
            const double nap = left < kLongestNapSeconds ? left : kLongestNapSeconds;
            if (ends) {
                serveEnds(int(nap * 1000) + 1);
                if (gdb && (gdb->halted() || gdb->killed())) break;
                if (emulator.resetCount() != resets) break;
            } else {
                std::this_thread::sleep_for(std::chrono::duration<double>(nap));
            }
        }
    }
    // Killed in its past, the board is reported as far as it went: nothing it sent is withdrawn.
    if (result.killed) emulator.catchUp();
    serve(std::numeric_limits<double>::infinity());
    result.report = emulator.finish();
    if (gdb && !result.killed) gdb->runOver(result.report.faults.empty());
    return result;
}

}  // namespace emu
