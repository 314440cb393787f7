#include "sim/run_engine.h"

#include <cstdio>

#include "sim/wiring.h"
#include "sim/hosted_firmware.h"

namespace sim {

namespace {

// Thrown from the board's delay hook to leave main; caught by run().
struct RunStop {
    RunEnd end;
};

}  // namespace

RunReport RunEngine::run(const RunSetup &setup)
{
    simboard::Board &b = board();
    b.powerOnReset();
    restoreFirmwareStatics();

    wireChip(b, chip_, setup.chip, setup.scene, setup.faultHook);

    RunReport report;
    const size_t wanted = static_cast<size_t>(setup.lines > 0 ? setup.lines : 0);
    const double timeout = setup.timeoutSeconds > 0 ? setup.timeoutSeconds : 3.0 * setup.lines + 10.0;
    UartLineWatch watch(b, setup.keepLogs, {setup.onUartByte, setup.onLine});
    // The stop comes after the wait that follows the last character of the last line.
    b.setDelayHook([&](uint32_t) {
        if (watch.lineCount() >= wanted) throw RunStop{RunEnd::lines};
        if (b.clock().seconds() > timeout) throw RunStop{RunEnd::timeout};
    });

    try {
        ranvale_main();
        report.end = RunEnd::mainReturned;
    } catch (const RunStop &stop) {
        report.end = stop.end;
    }
    b.setDelayHook({});
    b.spi().attach(nullptr);
    report.lineCount = watch.lineCount();

    report.endCycle = b.clock().now();
    report.endSeconds = b.clock().seconds();
    chip_.advanceTo(report.endSeconds);
    if (setup.keepLogs) {
        report.uartBytes = watch.bytes();
        report.lines = watch.lines();
        report.spiTransfers = b.spi().log();
    }
    report.lastDistance = distance;
    report.chipAttached = setup.chip == ChipPresence::ok;
    if (report.chipAttached) report.chip = chip_.counters();
    report.spi = b.spi().counters();
    report.uart = b.uart().counters();
    report.bus = b.counters();
    return report;
}

std::string summarize(const RunReport &report)
{
    const ChipCounters &c = report.chip;
    char head[128];
    std::snprintf(head, sizeof head, "%zu line%s in %.3f s of virtual time%s", report.lineCount,
                  report.lineCount == 1 ? "" : "s", report.endSeconds,
                  report.end == RunEnd::timeout        ? " (stopped: no further line in time)"
                  : report.end == RunEnd::mainReturned ? " (stopped: main returned)"
                                                       : "");
    char chip[256] = "chip: absent";
    if (report.chipAttached) {
        std::snprintf(
            chip, sizeof chip,
            "chip: %llu protocol errors (%llu bad checksums, %llu bad codes, %llu stray bytes, "
            "%llu incomplete frames), %llu early requests, %llu measurements",
            static_cast<unsigned long long>(c.protocolErrors()), static_cast<unsigned long long>(c.badChecksums),
            static_cast<unsigned long long>(c.badCodes), static_cast<unsigned long long>(c.strayBytes),
            static_cast<unsigned long long>(c.incompleteFrames), static_cast<unsigned long long>(c.earlyRequests),
            static_cast<unsigned long long>(c.measurementsCompleted));
    }
    char bus[128];
    std::snprintf(bus, sizeof bus, "SPI: %llu overruns; UART: %llu overlaps",
                  static_cast<unsigned long long>(report.spi.overruns),
                  static_cast<unsigned long long>(report.uart.overlaps));
    return std::string(head) + "; " + chip + "; " + bus;
}

}  // namespace sim
