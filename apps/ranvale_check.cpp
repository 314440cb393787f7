// ranvale_check CAPTURE: a logic-analyzer capture of the board's SPI and UART lines checked
// against the firmware's protocol.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "apps/flag_value.h"
#include "check/capture.h"
#include "check/checks.h"
#include "check/plot.h"
#include "check/report.h"

namespace {

const char kHelp[] =
    "usage: ranvale_check [options] CAPTURE\n"
    "\n"
    "Checks a capture of the board's lines (sigrok session .sr, VCD or CSV of samples, read through\n"
    "libsigrok and decoded by libsigrokdecode) against the firmware's protocol.\n"
    "\n"
    "  --clk NAME, --mosi NAME, --miso NAME, --tx NAME\n"
    "                     the channel of the SPI clock, controller-out, controller-in and UART TX;\n"
    "                     a line not named is found by its activity\n"
    "  --json             the report as JSON on standard output\n"
    "  --plot FILE        one pass as a timing picture (PNG)\n"
    "  --plot-pass N      the pass to draw (default: the first whole one)\n"
    "  --deviations N     deviations shown per check in the report (default 5)\n"
    "  --samplerate HZ    sample rate of a CSV that does not state it\n"
    "  --help             this text\n"
    "\n"
    "Exit status: 0 every check holds, 1 a check failed (or the report could not be written),\n"
    "2 bad arguments, a capture that cannot be read or channels that cannot be found.\n";

bool number(const std::string &text, unsigned long long &value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoull(text);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    check::CheckOptions options;
    check::ReadOptions read;
    std::string capturePath, plotPath;
    bool json = false;
    unsigned long long plotPass = 0, deviations = 5;
    auto fail = [](const std::string &message) {
        std::fprintf(stderr, "ranvale_check: %s\n", message.c_str());
        return 2;
    };
    const char *const roleOptions[check::kRoles] = {"--clk", "--mosi", "--miso", "--tx"};
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i], value;
        bool hasValue = false;
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            hasValue = true;
        }
        auto takeValue = [&]() -> bool {
            if (hasValue) return true;
            if (i + 1 >= args.size()) return false;
            value = args[++i];
            return true;
        };
        if (hasValue && (arg == "--help" || arg == "--json")) return fail(apps::flagValueError(arg));
        if (arg == "--help") {
            std::fputs(kHelp, stdout);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        }
        if (arg == "--json") {
            json = true;
            continue;
        }
        int role = -1;
        for (int r = 0; r < check::kRoles; ++r)
            if (arg == roleOptions[r]) role = r;
        if (role >= 0) {
            if (!takeValue() || value.empty()) return fail(arg + ": needs a channel name");
            options.names[role] = value;
            continue;
        }
        if (arg == "--plot") {
            if (!takeValue() || value.empty()) return fail("--plot: needs a file name");
            plotPath = value;
            continue;
        }
        unsigned long long *target = arg == "--plot-pass" ? &plotPass : arg == "--deviations" ? &deviations : nullptr;
        unsigned long long rate = 0;
        if (target || arg == "--samplerate") {
            if (!takeValue() || !number(value, target ? *target : rate) || (!target && rate == 0) ||
                (target == &plotPass && plotPass == 0))
                return fail(arg + ": needs a positive whole number" + (value.empty() ? "" : ", not '" + value + "'"));
            if (!target) read.csvSamplerate = rate;
            continue;
        }
        if (arg.rfind('-', 0) == 0 && arg != "-") return fail(arg + ": unknown option (see --help)");
        if (!capturePath.empty()) return fail(arg + ": only one capture at a time");
        capturePath = arg;
    }
    if (capturePath.empty()) return fail("no capture given (see --help)");

    check::Capture capture;
    check::Report report;
    try {
        capture = check::readLogicCapture(capturePath, read);
        report = check::checkCapture(capture, options);
    } catch (const check::CaptureError &e) {
        return fail(e.what());
    } catch (const check::ChannelError &e) {
        return fail(e.what());
    }
    report.capture = &capture;

    std::ostringstream text;
    if (json) check::writeJson(text, report);
    else check::writeText(text, report, deviations);
    const std::string out = text.str();
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "ranvale_check: cannot write the report to standard output\n");
        return 1;
    }
    if (!plotPath.empty()) {
        std::string error;
        if (!check::writePlot(plotPath, report, static_cast<int>(plotPass), error)) {
            std::fprintf(stderr, "ranvale_check: --plot %s: %s\n", plotPath.c_str(), error.c_str());
            return 1;
        }
    }
    return report.holds() ? 0 : 1;
}
