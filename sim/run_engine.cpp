/*
 * Runs the firmware's main until a hook stops it and turns the outcome into a report. Board,
 * firmware statics, chip and faults are set up first, then hooks go onto the shared board; from
 * inside main they throw a RunStop, which unwinds the firmware back to the catch in run(). The
 * line watch supplies the line count and the time of last progress that the delay hook tests.
 * After the stop the hooks come off before the figures are gathered.
 */
#include "sim/run_engine.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "protocol/counted.h"
#include "protocol/hex.h"
#include "sim/hosted_firmware.h"
#include "sim/wiring.h"

namespace sim {

using protocol::hexAddress;

namespace {

// Thrown from the board's delay hook to leave main; caught by run().
struct RunStop {
    RunEnd end;
    // Copied into the report only when end is RunEnd::fault.
    Fault fault;
};

}  // namespace

RunReport RunEngine::run(const RunSetup &setup)
{
    simboard::Board &b = board();
    b.powerOnReset();
    restoreFirmwareStatics();

    wireChip(b, chip_, setup.chip, setup.scene, setup.faultHook);
    const WireFaults faults(setup.faults);
    if (setup.faults.any()) faults.attach(chip_, setup.faultHook);

    RunReport report;
    // Zero or fewer lines means no line limit.
    const size_t wanted = setup.lines > 0 ? static_cast<size_t>(setup.lines) : std::numeric_limits<size_t>::max();
    const uint64_t watchdogCycles = static_cast<uint64_t>(setup.watchdogSeconds * b.clock().cpuHz());
    uint64_t lastProgress = 0;
    auto onLine = [&](const protocol::DistanceLine &line) {
        lastProgress = b.clock().now();  // bytes that never form a line are no progress
        if (setup.onLine) setup.onLine(line);
    };
    UartLineWatch watch(b, setup.keepLogs, {setup.onUartByte, onLine});
    auto fault = [&](FaultKind kind, std::string text) {
        return RunStop{RunEnd::fault, Fault{kind, 0, b.clock().now(), std::move(text)}};
    };
    // The stop comes after the wait that follows the last character of the last line.
    const uint64_t lastCycle = setup.seconds > 0 ? static_cast<uint64_t>(std::ceil(setup.seconds * b.clock().cpuHz()))
                                                 : std::numeric_limits<uint64_t>::max();
    // Runs only when the firmware waits, so a stop can overshoot lastCycle by the work done
    // between two waits. Reaching the time limit also ends as RunEnd::lines, and is tested ahead
    // of the interrupt and the watchdog.
    b.setDelayHook([&](uint32_t) {
        if (watch.lineCount() >= wanted || b.clock().now() >= lastCycle) throw RunStop{RunEnd::lines, {}};
        if (setup.interrupt && setup.interrupt->load(std::memory_order_relaxed)) throw RunStop{RunEnd::interrupted, {}};
        if (b.clock().now() - lastProgress > watchdogCycles)
            throw fault(FaultKind::noProgress, "no distance line for " + groupedDigits(b.clock().now() - lastProgress) +
                                                   " cycles, the simulation's guard against a hung run");
    });
    b.setUnmodelledHook([&](uint32_t address, unsigned size, bool write) {
        std::string place = "the part's address space";
        for (const simboard::PeripheralWindow &w : simboard::kPeripheralMap) {
            // Unsigned wrap tests both ends at once: with base 0x400 and span 0x100, address 0x3FF
            // gives 0xFFFFFFFF and is passed over.
            if (address - w.base >= w.span) continue;
            char offset[16];
            std::snprintf(offset, sizeof offset, "+0x%x", address - w.base);
            place = std::string(w.name) + offset;
        }
        throw fault(FaultKind::unmodelled,
                    unmodelledAccess(std::string(write ? "write" : "read") + " of " +
                                         protocol::counted(size, "byte", "bytes") + " at " + hexAddress(address),
                                     place, ""));
    });

    try {
        ranvale_main();
        throw fault(FaultKind::mainReturned, "main returned, which the firmware never does");
    } catch (const RunStop &stop) {
        report.end = stop.end;
        if (stop.end == RunEnd::fault) report.faults.push_back(stop.fault);
    }
    // The hooks hold references to this call's locals, so the shared board must not keep them past
    // the return.
    b.setDelayHook({});
    b.setUnmodelledHook({});
    b.spi().attach(nullptr);
    report.lineCount = watch.lineCount();

    report.cycles = b.clock().now();
    report.seconds = b.clock().seconds();
    // Lets timeouts and a measurement due by the stop take effect before the chip goes into the
    // report.
    chip_.advanceTo(report.seconds);
    if (setup.keepLogs) {
        report.uartBytes = watch.bytes();
        report.lines = watch.lines();
    }
    report.lastDistance = distance;
    fillBoardFigures(report, setup, b, chip_, faults);
    return report;
}

}  // namespace sim
