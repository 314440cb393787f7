/*
 * Turns what a stopped run measured into the text report. The run's time must be set before
 * fillBoardFigures, which counts the injected faults up to it, and the run's end before
 * reportFailedOutput, which may change it. formatReport then only reads the report: it builds the
 * head line, passes the core's part to coreLines when there is a core, and adds a labelled line
 * for each other part. Figures per pass are differences between the first and the last pass mark.
 */
#include "sim/run.h"

#include <cmath>
#include <cstdio>

#include "protocol/counted.h"
#include "protocol/hex.h"
#include "protocol/timing.h"

namespace sim {

using protocol::counted;
using protocol::hexAddress;

const char *timingName(Timing timing)
{
    switch (timing) {
    case Timing::exact: return "exact";
    case Timing::exactLoop: return "exact-loop";
    }
    return "?";
}

const char *delayFoundName(DelayFound found)
{
    switch (found) {
    case DelayFound::bySymbol: return "by its symbol";
    case DelayFound::byCode: return "by its code";
    case DelayFound::none: return "not found";
    }
    return "?";
}

double CoreFigures::cyclesPerPass() const
{
    // Fewer than two marks enclose no pass; returning here also keeps front() and back() off an
    // empty vector.
    if (passMarks.size() < 2) return 0;
    // The divisor is passCount, not the number of marks less one, because a run without logs keeps
    // just the first and last mark: marks at cycles 1,000 and 5,000 with passCount 4 give 1,000
    // per pass.
    return double(passMarks.back().cycle - passMarks.front().cycle) / double(passCount);
}

double CoreFigures::computeCyclesPerPass() const
{
    if (passMarks.size() < 2) return 0;
    const PassMark &a = passMarks.front(), &b = passMarks.back();
    // Each mark's delay total is taken off its own cycle before the two are compared. With marks
    // of 1,000 cycles (900 in delays) and 5,000 (4,500) and passCount 2, this is (500 - 100) / 2 =
    // 200.
    return double((b.cycle - b.delayCycles) - (a.cycle - a.delayCycles)) / double(passCount);
}

double CoreFigures::executedPerPass() const
{
    if (passMarks.size() < 2) return 0;
    return double(passMarks.back().instructions.executed - passMarks.front().instructions.executed) / double(passCount);
}

double CoreFigures::chargedPerPass() const
{
    if (passMarks.size() < 2) return 0;
    return double(passMarks.back().instructions.charged - passMarks.front().instructions.charged) / double(passCount);
}

// The count only chooses the wording, so the caller puts the number in front; 0 takes the plural.
std::string registerRuleText(simboard::RegisterRule rule, uint64_t count)
{
    const bool one = count == 1;
    switch (rule) {
    case simboard::RegisterRule::configuredWhileEnabled:
        return one ? "configuration write while enabled" : "configuration writes while enabled";
    case simboard::RegisterRule::readOnlyWrite:
        return one ? "write to a read-only register" : "writes to read-only registers";
    case simboard::RegisterRule::unkeyedWrite: return one ? "unkeyed write" : "unkeyed writes";
    case simboard::RegisterRule::unpoweredAccess: return one ? "unpowered access" : "unpowered accesses";
    }
    return "?";
}

std::string describeRegisterUse(const simboard::RegisterUse &use)
{
    std::string text = std::string(use.peripheral) + " " + use.reg + " (" + hexAddress(use.address) + ") " +
                       (use.write ? "written " + hexAddress(use.value) : std::string("read"));
    if (use.pc) text += " by " + hexAddress(*use.pc) + (use.symbol.empty() ? "" : " (" + use.symbol + ")");
    text += " at cycle " + groupedDigits(use.cycle);
    if (!use.confirmed) text += "; the family's rule";
    return text;
}

std::string describeRegisterRule(const simboard::BusCounters &bus, simboard::RegisterRule rule)
{
    const uint64_t n = bus.count(rule);
    std::string text = groupedDigits(n) + " " + registerRuleText(rule, n);
    // The optional is indexed by the rule's enum value and is empty while no use was recorded. A
    // single use is described directly; from two on, "the first: " says which one is shown.
    if (const std::optional<simboard::RegisterUse> &first = bus.first[static_cast<size_t>(rule)])
        text += " (" + std::string(n == 1 ? "" : "the first: ") + describeRegisterUse(*first) + ")";
    return text;
}

namespace {

// Rounds to the nearest whole number before grouping, so 1234.5 becomes 1,235.
std::string grouped(double v) { return groupedDigits(static_cast<uint64_t>(std::llround(v))); }

// The core's lines: the image, cycles, instructions, stack and SRAM.
template <typename Line>
void coreLines(const RunReport &report, const CoreFigures &c, const Line &line)
{
    // Shared by the stack and SRAM lines. It can be refilled because line() appends its text to
    // the report before returning; snprintf cuts longer text to fit.
    char text[512];
    {
        std::string image = c.imagePath + " (" + c.imageFormat + (c.imageHasSymbols ? "" : ", no symbols") +
                            "); reset to " + hexAddress(c.entry) + " (" + c.entrySymbol + ")";
        if (c.delayFound == DelayFound::none) {
            image += "; no DL_Common_delayCycles by symbol or code: every wait runs";
        } else {
            image +=
                ", DL_Common_delayCycles at " + hexAddress(c.delayBegin) + " (" + delayFoundName(c.delayFound) + ")";
        }
        // The refusal is given only for exact timing with a routine found. Under exact-loop timing
        // running the loop is what was asked for, and with no routine found the text above already
        // says that every wait runs.
        if (c.delayByClosedForm) image += ", charged by its closed form (a run of the loop agreed)";
        else if (c.timing == Timing::exact && c.delayFound != DelayFound::none)
            image += "; exact timing runs the loop: " + c.closedFormRefusal;
        line("image", image);
    }
    if (c.passMarks.size() >= 2) {
        line("cycles", grouped(c.cyclesPerPass()) + " per pass (nominal " + groupedDigits(protocol::kPassCycles) +
                           "); " + grouped(c.computeCyclesPerPass()) + " outside DL_Common_delayCycles");
    } else {
        line("cycles", groupedDigits(report.cycles) + " in all (a figure per pass needs two lines)");
    }
    {
        std::string instructions;
        if (c.passMarks.size() >= 2)
            instructions =
                grouped(c.executedPerPass()) + " executed and " + grouped(c.chargedPerPass()) + " charged per pass; ";
        instructions += groupedDigits(c.instructions.executed) + " executed and " +
                        groupedDigits(c.instructions.charged) + " charged in all";
        line("instructions", instructions);
    }
    // This case must come first: with the initial SP below the limit stackReserve() is 0, so the
    // next branch would print a depth against an empty reserve. A limit of 0 means that the image
    // names none and falls to the last branch.
    if (c.stackLimit && c.stackTop < c.stackLimit) {
        std::snprintf(text, sizeof text,
                      "the initial SP %s (vector word 0) lies below the reserve's limit %s: no room for the stack "
                      "-- BEYOND THE RESERVE",
                      hexAddress(c.stackTop).c_str(), hexAddress(c.stackLimit).c_str());
    } else if (c.stackLimit) {
        // With the stack top at 0x20000400 and the limit at 0x20000300 the reserve is 256 bytes. A
        // lowest SP of 0x20000380 gives a depth of 128; 0x200002f0 gives 272 and the warning.
        std::snprintf(text, sizeof text, "deepest SP %s: %u bytes of the %u-byte reserve (limit %s)%s",
                      hexAddress(c.lowestStackPointer).c_str(), c.stackDepth(), c.stackReserve(),
                      hexAddress(c.stackLimit).c_str(), c.stackWithinReserve() ? "" : " -- BEYOND THE RESERVE");
    } else {
        std::snprintf(text, sizeof text, "deepest SP %s: %u bytes (the image names no reserve)",
                      hexAddress(c.lowestStackPointer).c_str(), c.stackDepth());
    }
    line("stack", text);
    // Without statics or a stack limit there is no layout to judge writes by, so this is tested
    // before the branch that reports none outside it.
    if (c.strayWrites.count == 0 && c.staticsBegin == c.staticsEnd && !c.stackLimit) {
        std::snprintf(text, sizeof text, "%u of 1024 bytes ever written (the image names no statics or stack layout)",
                      c.sramBytesWritten);
    } else if (c.strayWrites.count == 0) {
        std::snprintf(text, sizeof text, "%u of 1024 bytes ever written; none outside statics (%s-%s) and stack",
                      c.sramBytesWritten, hexAddress(c.staticsBegin).c_str(), hexAddress(c.staticsEnd).c_str());
    } else {
        std::snprintf(text, sizeof text,
                      "%u of 1024 bytes ever written; %s outside statics and stack, the first at %s by %s (%s)",
                      c.sramBytesWritten, counted(c.strayWrites.count, "write", "writes").c_str(),
                      hexAddress(c.strayWrites.firstAddress).c_str(), hexAddress(c.strayWrites.firstPc).c_str(),
                      c.strayWriteAt.c_str());
    }
    line("SRAM", text);
}

}  // namespace

void fillBoardFigures(RunReport &report, const RunSetup &setup, simboard::Board &board, const SonviraChip &chip,
                      const WireFaults &faults)
{
    if (setup.keepLogs) report.spiTransfers = board.spi().log();
    // Any other presence leaves report.chip at its default zeros, and formatReport then prints
    // "absent" rather than counters that look like a faultless chip.
    report.chipAttached = setup.chip == ChipPresence::ok;
    if (report.chipAttached) report.chip = chip.counters();
    report.faultsPlanned = setup.faults.any();
    report.injected = faults.counts(report.seconds);
    report.spi = board.spi().counters();
    report.uart = board.uart().counters();
    report.bus = board.counters();
}

void reportFailedOutput(RunReport &report, const std::string &failure, bool signalCame)
{
    if (failure.empty()) return;
    report.outputFailure = failure;
    // Only an end of "interrupted" with no signal is put down to the output. A run that had its
    // lines or met a fault keeps that end, though the failure is still named.
    if (report.interrupted() && !signalCame) report.end = RunEnd::outputFailed;  // its stop, not a signal's
}

std::string formatReport(const RunReport &r)
{
    std::string out;
    auto line = [&out](const char *label, const std::string &text) {
        char head[32];
        // Pads the label to 14 columns so that the figures line up. The text is appended outside
        // the buffer, so its length is not bounded here.
        std::snprintf(head, sizeof head, "  %-14s", label);
        out += head + text + "\n";
    };
    char text[512];

    if (r.resets.count == 0) {
        std::snprintf(text, sizeof text, "%s in %.3f s of virtual time", counted(r.lineCount, "line", "lines").c_str(),
                      r.seconds);
    } else {
        // What follows counts from the reset, as the board's time and counters do.
        std::snprintf(text, sizeof text, "%s in %.3f s of virtual time since the last reset, %s in %.3f s in all (%s)",
                      counted(r.lineCount - r.resets.linesBefore, "line", "lines").c_str(), r.seconds,
                      counted(r.lineCount, "line", "lines").c_str(), r.resets.secondsBefore + r.seconds,
                      counted(r.resets.count, "reset", "resets").c_str());
    }
    out += text;
    if (r.core) {
        std::snprintf(text, sizeof text, ", %s timing, %.2f s on the host", timingName(r.core->timing),
                      r.core->hostSeconds);
        out += text;
    }
    // Closes the head line, which was left open for the core's timing. Ends other than these two
    // add no words here; a fault is told by its own lines at the bottom.
    out += r.interrupted()                   ? "; interrupted\n"
           : r.end == RunEnd::outputFailed ? "; stopped by a failed output\n"
                                           : "\n";
    if (r.core) coreLines(r, *r.core, line);

    const ChipCounters &c = r.chip;
    if (r.chipAttached) {
        line("chip", counted(c.protocolErrors(), "protocol error", "protocol errors") + " (" +
                         counted(c.badChecksums, "bad checksum", "bad checksums") + ", " +
                         counted(c.badCodes, "bad code", "bad codes") + ", " +
                         counted(c.strayBytes, "stray byte", "stray bytes") + ", " +
                         counted(c.incompleteFrames, "incomplete frame", "incomplete frames") + "), " +
                         counted(c.earlyRequests, "early request", "early requests") + ", " +
                         counted(c.measurementsCompleted, "measurement", "measurements"));
    } else {
        line("chip", "absent");
    }
    line("bus", "SPI " + counted(r.spi.overruns, "overrun", "overruns") + "; UART " +
                    counted(r.uart.overlaps, "overlap", "overlaps"));
    {
        std::string uses;
        // Each listed rule is printed even when its count is 0, so the line keeps the same parts
        // from run to run.
        for (simboard::RegisterRule rule : simboard::kRegisterRuleList)
            uses += (uses.empty() ? "" : ", ") + describeRegisterRule(r.bus, rule);
        line("registers", uses + (r.bus.forbidden() ? " -- USE THE PART FORBIDS" : ""));
    }
    // Depends on faults being planned, not on one having been injected, so a plan that has not
    // struck yet still shows.
    if (r.faultsPlanned) line("wire", describeWireFaults(r.injected, r.chip));
    if (!r.outputFailure.empty()) line("FAULT", "an output of the run, not the firmware: " + r.outputFailure);
    if (r.faults.empty()) {
        // "none" needs both lists of trouble to be empty: after a failed output without firmware
        // faults, the FAULT line above stands alone.
        if (r.outputFailure.empty()) line("faults", "none");
    } else {
        for (const Fault &f : r.faults) line("FAULT", describeFault(f));
    }
    return out;
}

}  // namespace sim
