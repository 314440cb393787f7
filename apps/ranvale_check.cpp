// ranvale_check CAPTURE: a logic-analyzer capture of the board's SPI and UART lines checked
// against the firmware's protocol.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "apps/program.h"
#include "apps/stop_signals.h"
#include "check/capture.h"
#include "check/checks.h"
#include "check/plot.h"
#include "check/report.h"

namespace {

// Turns the command line into settings, reads and checks one capture, then writes the report and,
// if asked, a picture of one pass. The option callbacks fill main's locals by reference during the
// parse; the cross-option check and the shared-file check follow, and only then does the body
// passed to run use those locals. The report goes out before the picture is made.
constexpr uint64_t kMaxPass = 1000000;
// The refusal messages below spell both limits out as 1000000, so a changed bound needs its
// message changed with it.
constexpr uint64_t kMaxDeviations = 1000000;

}  // namespace

int main(int argc, char **argv)
{
    // The cast keeps the samples of one day, 8000000 * 86400 = 691200000000, from overflowing a
    // 32-bit int; the division drops any part of a day.
    apps::Program program(
        "ranvale_check",
        "Usage: ranvale_check [options] CAPTURE\n"
        "Checks a capture of the board's lines (sigrok session .sr or CSV of samples read through\n"
        "libsigrok, or a VCD; decoded by libsigrokdecode) against the firmware's protocol.\n",
        "A capture holds at most " + std::to_string(check::kMaxChannels) + " logic channels, " +
            std::to_string(check::kMaxSamples) + " samples (" +
            std::to_string(check::kMaxSamples / (uint64_t(8000000) * 86400)) + " days at 8 MHz)\nand " +
            std::to_string(check::kMaxChanges) +
            " level changes: a larger one is refused in one line before it is read on.\n"
            "Exit status: 0 every check holds, 1 a check failed (or the report could not be written),\n"
            "2 bad arguments, a capture that cannot be read or channels that cannot be found, 128 + the\n"
            "signal after Ctrl-C, SIGTERM or SIGHUP (130 for Ctrl-C), said in one line.\n");
    check::CheckOptions options;
    check::ReadOptions read;
    std::string capturePath, plotPath;
    bool json = false;
    // A plotPass of 0 means not given, which works because the option accepts nothing below 1.
    uint64_t plotPass = 0, deviations = 5;
    // Both arrays and options.names share one index, so an entry moved in one must move in the
    // others.
    const char *const roleOptions[check::kRoles] = {"--clk", "--mosi", "--miso", "--tx"};
    const char *const roleLines[check::kRoles] = {"the SPI clock", "controller-out", "controller-in", "UART TX"};
    for (int r = 0; r < check::kRoles; ++r) {
        // r is captured by value because the callback runs during the parse, long after this loop
        // has ended.
        program.option(roleOptions[r], "NAME",
                       std::string("the channel of ") + roleLines[r] + " (not named: found by its activity)",
                       [&options, r](const std::string &v) {
                           // An empty name is how the body recognises a channel not named, so an
                           // explicit empty value is refused.
                           if (v.empty()) throw apps::notA(v, "a channel name");
                           options.names[r] = v;
                       });
    }
    program.flag("--json", json, "the report as JSON on standard output");
    program.option("--plot", "FILE", "one pass as a timing picture (PNG)", [&plotPath](const std::string &v) {
        if (v.empty()) throw apps::notA(v, "a file name");
        plotPath = v;
    });
    program.option("--plot-pass", "N", "the pass to draw (default: the first whole one)",
                   [&plotPass](const std::string &v) {
                       plotPass = apps::wholeValue(v, 1, kMaxPass, "a pass number from 1 to 1000000");
                   });
    program.option("--deviations", "N", "deviations shown per check in the report (default 5)",
                   [&deviations](const std::string &v) {
                       deviations = apps::wholeValue(v, 0, kMaxDeviations, "a count from 0 to 1000000");
                   });
    program.option("--samplerate", "HZ", "sample rate of a CSV that does not state it", [&read](const std::string &v) {
        read.csvSamplerate = apps::wholeValue(v, 1, check::kMaxSamplerate,
                                              "a sample rate in Hz from 1 to " + std::to_string(check::kMaxSamplerate));
    });
    // The empty help text puts this in an empty group, which the help listing skips.
    program.positionals("CAPTURE", "", [&capturePath](const std::vector<std::string> &paths) {
        if (paths.size() > 1) throw apps::UsageError(paths[1] + ": only one capture at a time");
        capturePath = paths.front();
    });
    // An empty plotPath is skipped by the comparison. With "a.sr --plot a.sr" the picture is
    // refused before it can overwrite the capture.
    program.files([&capturePath, &plotPath] {
        return std::vector<apps::NamedFile>{apps::inputFile("the capture", capturePath),
                                            apps::outputFile("--plot", plotPath)};
    });
    program.afterParse([&capturePath, &plotPath, &plotPass] {
        if (capturePath.empty()) throw apps::UsageError("no capture given (see --help)");
        if (plotPass && plotPath.empty()) throw apps::UsageError("--plot-pass: needs --plot FILE");
        // Asked before the check, as the other programs open their outputs before a run: the
        // picture is made only at the end, so a folder that is not there is found before any work.
        if (!plotPath.empty())
            if (const int problem = apps::outputProblem(plotPath))
                throw apps::UsageError("--plot: cannot write '" + plotPath + "': " + std::strerror(problem));
    });
    return program.run(argc, argv, [&] {
        apps::endOnSignals(program.name());
        for (const std::string &name : options.names)
            if (!name.empty()) read.names.push_back(name);
        // With only --clk and --tx given, two names are collected and this stays false; it takes a
        // name for every role.
        read.namesSuffice = read.names.size() == check::kRoles;
        // Declared outside the try because the report keeps a pointer to it until the picture is
        // written.
        check::Capture capture;
        check::Report report;
        try {
            capture = check::readLogicCapture(capturePath, read);
            report = check::checkCapture(capture, options);
        } catch (const check::CaptureError &e) {
            return program.fail(e.what(), 2);
        } catch (const check::ChannelError &e) {
            return program.fail(e.what(), 2);
        }
        // Set after the assignment above, which replaces the whole report.
        report.capture = &capture;
        if (plotPass) {
            // A pass the capture does not hold is a bad argument for it, refused before the report.
            std::string why;
            if (!check::passToPlot(report, static_cast<int>(plotPass), why))
                return program.fail("--plot-pass: " + why, 2);
        }

        // Built whole in memory first, so an exception while composing leaves no partial report on
        // standard output.
        std::ostringstream text;
        if (json) check::writeJson(text, report);
        else check::writeText(text, report, static_cast<size_t>(deviations));
        const std::string out = text.str();
        // The count written is not looked at here: outputWritten flushes and tests the stream's
        // error state, which covers a short write.
        std::fwrite(out.data(), 1, out.size(), stdout);
        if (!program.outputWritten()) return 1;
        if (!plotPath.empty()) {
            std::string error;
            // A failed picture gives 1 even when every check holds; the report is already out by
            // then.
            if (!check::writePlot(plotPath, report, static_cast<int>(plotPass), error))
                return program.fail("--plot " + plotPath + ": " + error, 1);
        }
        return report.holds() ? 0 : 1;
    });
}
