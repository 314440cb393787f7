// The run report's text, as both programs print it: a count of one reads singular on every line.
#include <gtest/gtest.h>

#include <string>

#include "sim/run.h"

namespace {

// Every counter of the report at one, the protocol errors through a single bad checksum.
sim::RunReport reportOfOnes()
{
    sim::RunReport r;
    r.lineCount = 1;
    r.seconds = 1.894;
    r.chip.badChecksums = 1;
    r.chip.earlyRequests = 1;
    r.chip.measurementsCompleted = 1;
    r.chip.bytesAlteredByFault = r.chip.bytesDroppedByFault = r.chip.powerLosses = r.chip.bytesUnpowered = 1;
    r.chip.repliesAbandoned = 1;
    r.spi.overruns = r.uart.overlaps = r.bus.keyless = r.bus.unpowered = 1;
    r.faultsPlanned = true;
    r.injected = {1, 1, 1, 1, 1};
    return r;
}

TEST(RunReportText, ACountOfOneIsSingular)
{
    EXPECT_EQ(sim::formatReport(reportOfOnes()),
              "1 line in 1.894 s of virtual time\n"
              "  chip          1 protocol error (1 bad checksum, 0 bad codes, 0 stray bytes, 0 incomplete frames), 1 "
              "early request, 1 measurement\n"
              "  bus           SPI 1 overrun; UART 1 overlap; registers 1 unkeyed write, 1 unpowered access\n"
              "  wire          injected 1 MISO bit flip, 1 undriven MISO byte, 1 MOSI bit flip, 1 chip reset, 1 chip "
              "absence; the chip saw 1 byte altered, 1 byte dropped, 1 power loss, 1 byte without power, 1 bad "
              "checksum, 0 bad codes, 0 stray bytes, 0 incomplete frames, 1 answer abandoned\n"
              "  faults        none\n");
}

TEST(RunReportText, AfterAResetTheHeadLineCountsSinceItAndInAll)
{
    sim::RunReport r = reportOfOnes();
    r.lineCount = 4;
    r.resets = {2, 3, 7.5};
    const std::string text = sim::formatReport(r);
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "1 line in 1.894 s of virtual time since the last reset, 4 lines in 9.394 s in all (2 resets)");
}

}  // namespace
