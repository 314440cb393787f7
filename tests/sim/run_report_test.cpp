// The run report's text, as both programs print it: a count of one reads singular on every line.
#include <gtest/gtest.h>

#include <string>

#include "sim/run.h"

namespace {

// Every counter of the report at one, the protocol errors through a single bad checksum.
sim::RunReport reportOfOnes()
{
    // Counters not set here keep their defaults, and the expected text shows those as zeros.
    sim::RunReport r;
    r.lineCount = 1;
    r.seconds = 1.894;
    r.chip.badChecksums = 1;
    r.chip.earlyRequests = 1;
    r.chip.measurementsCompleted = 1;
    r.chip.bytesAlteredByFault = r.chip.bytesDroppedByFault = r.chip.powerLosses = r.chip.bytesUnpowered = 1;
    r.chip.repliesAbandoned = 1;
    r.spi.overruns = r.uart.overlaps = r.bus.keyless = r.bus.unpowered = 1;
    r.bus.configuredWhileEnabled = r.bus.readOnlyWrites = 1;
    r.faultsPlanned = true;
    // With all five at one, this shows the wording of each kind but not which position feeds which
    // phrase.
    r.injected = {1, 1, 1, 1, 1};
    return r;
}

// Compares the whole report, so a change to any wording, spacing or line order fails here. Counts
// left at zero take the plural, as in "0 bad codes", and the single bad checksum shows twice: in
// the chip line and in what the chip saw on the wire.
TEST(RunReportText, ACountOfOneIsSingular)
{
    EXPECT_EQ(sim::formatReport(reportOfOnes()),
              "1 line in 1.894 s of virtual time\n"
              "  chip          1 protocol error (1 bad checksum, 0 bad codes, 0 stray bytes, 0 incomplete frames), 1 "
              "early request, 1 measurement\n"
              "  bus           SPI 1 overrun; UART 1 overlap\n"
              "  registers     1 configuration write while enabled, 1 write to a read-only register, 1 unkeyed write, 1 "
              "unpowered access -- USE THE PART FORBIDS\n"
              "  wire          injected 1 MISO bit flip, 1 undriven MISO byte, 1 MOSI bit flip, 1 chip reset, 1 chip "
              "absence; the chip saw 1 byte altered, 1 byte dropped, 1 power loss, 1 byte without power, 1 bad "
              "checksum, 0 bad codes, 0 stray bytes, 0 incomplete frames, 1 answer abandoned\n"
              "  faults        none\n");
}

TEST(RunReportText, RegisterUseNamesItsFirstInstance)
{
    sim::RunReport r;
    r.bus.configuredWhileEnabled = 2;
    // emplace() fills the slot and returns a reference into it, so the fields set below land in
    // the report itself. Slot 0 goes with configuredWhileEnabled and slot 3 with unpowered.
    simboard::RegisterUse &use = r.bus.first[0].emplace();
    use.peripheral = "SPI0";
    use.reg = "CLKCTL";
    use.address = 0x40469108;
    use.value = 11;
    use.confirmed = false;
    use.cycle = 3243;
    use.pc = 0x25c;
    use.symbol = "startFirmware+0x8";
    r.bus.unpowered = 1;
    // With a count of one the instance follows without "the first:", and a read prints no value.
    simboard::RegisterUse &read = r.bus.first[3].emplace();
    read.rule = simboard::RegisterRule::unpoweredAccess;
    read.peripheral = "UART0";
    read.reg = "CTL0";
    read.address = 0x40109100;
    read.write = false;
    read.cycle = 7;  // the host build: no instruction
    const std::string text = sim::formatReport(r);
    EXPECT_NE(text.find("  registers     2 configuration writes while enabled (the first: SPI0 CLKCTL (0x40469108) "
                        "written 0x0000000b by 0x0000025c (startFirmware+0x8) at cycle 3,243; the family's rule), 0 "
                        "writes to read-only registers, 0 unkeyed writes, 1 unpowered access (UART0 CTL0 (0x40109100) "
                        "read at cycle 7) -- USE THE PART FORBIDS\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(r.sound());
}

TEST(RunReportText, AfterAResetTheHeadLineCountsSinceItAndInAll)
{
    sim::RunReport r = reportOfOnes();
    r.lineCount = 4;
    // Two resets, with 3 lines and 7.5 s before the last one. lineCount covers the whole run while
    // seconds restarts at a reset, so the head line subtracts for one and adds for the other: 4 -
    // 3 = 1 line, 1.894 + 7.5 = 9.394 s.
    r.resets = {2, 3, 7.5};
    const std::string text = sim::formatReport(r);
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "1 line in 1.894 s of virtual time since the last reset, 4 lines in 9.394 s in all (2 resets)");
}

}  // namespace
