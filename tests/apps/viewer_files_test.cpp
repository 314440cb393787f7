// What the programs write for the viewers, opened with the viewers people have: GTKWave (under a
// private X server, its Tcl interface asked what it shows) on the .gtkw beside a VCD, and the
// sigrok session with its PulseView setup decoded by sigrok-cli with the setup's own decoders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/expected.h"
#include "run_program.h"
#include "sigrok_decode.h"

namespace {

using testsupport::ProgramRun;

// Single quotes hand spaces and dollar signs to the shell unchanged. The text must hold no single
// quote of its own, since none is escaped.
std::string shellQuoted(const std::string &s) { return "'" + s + "'"; }

// A file that cannot be opened reads as an empty string; for the PulseView setup that ends at the
// ASSERT on its General section.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh folder for one case.
std::string folder(const std::string &name)
{
    const std::string dir = tracetest::scratchPath(name);
    // The tests ask for the same name on each turn of their loops. Emptying the folder keeps a run
    // that writes nothing from being judged by the files of the turn before.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// The first byte of each burst-and-listen frame in the --frames log ("   0.151688 s  #3  P1BL").
std::vector<double> burstsOfFrameLog(const std::string &text)
{
    std::vector<double> times;
    std::istringstream in(text);
    std::string line;
    // strtod skips the leading blanks and stops at the unit, so the line quoted above gives
    // 0.151688. The blanks around P1BL keep longer words that contain it from matching.
    while (std::getline(in, line))
        if (line.find(" s  #") != std::string::npos && line.find(" P1BL ") != std::string::npos)
            times.push_back(std::strtod(line.c_str(), nullptr));
    return times;
}

// --- GTKWave ---------------------------------------------------------------------------------

struct GtkwaveView {
    std::vector<std::string> signals;
    std::map<char, long long> markers;  // named markers that are set
    // Stays -1 when GTKWave gives no answer, so the test can tell silence from a start at time 0.
    long long start = -1;
    std::string output;
};

// GTKWave opens the save file from another folder, is asked what it shows and quits.
GtkwaveView openInGtkwave(const std::string &gtkw)
{
    const std::string dir = folder("gtkwave_cwd");
    const std::string script = dir + "/ask.tcl";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before popen starts the shell. Each answer leads with a keyword that the loop below sorts
    // by. The closing Quit ends GTKWave and with it the pipe; otherwise the loop would keep
    // waiting for more output.
    std::ofstream(script) << "puts \"SIGNALS [gtkwave::getDisplayedSignals]\"\n"
                             "foreach m {A B C D E F G H I J K L M N O P Q R S T U V W X Y Z} {\n"
                             "  puts \"MARKER $m [gtkwave::getNamedMarker $m]\"\n"
                             "}\n"
                             "puts \"START [gtkwave::getWindowStartTime]\"\n"
                             "gtkwave::/File/Quit\n";
    // After the cd, ask.tcl is found by its bare name, and the save file's path must hold from the
    // new folder too. Errors join the same pipe and so reach view.output.
    const std::string command = "cd " + shellQuoted(dir) + " && " + ON_PRIVATE_DISPLAY + " " + RANVALE_XVFB + " " +
                                RANVALE_GTKWAVE + " -S ask.tcl " + shellQuoted(gtkw) + " 2>&1";
    GtkwaveView view;
    FILE *pipe = popen(command.c_str(), "r");
    // The empty view returned here fails the comparison of the signals in the test.
    if (!pipe) return view;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe)) {
        const std::string line = buf;
        view.output += line;
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "SIGNALS") {
            while (words >> word) view.signals.push_back(word);
        } else if (word == "MARKER") {
            char name = 0;
            long long at = -1;
            words >> name >> at;
            // A negative time stands for a marker that is not set. Leaving it out makes the size
            // of the map the number of marks placed.
            if (at >= 0) view.markers[name] = at;
        } else if (word == "START") {
            words >> view.start;
        }
    }
    pclose(pipe);
    return view;
}

// The parameter is the path of the program under test, so each test runs once for each program
// listed at the end of the file.
class ViewerFiles : public testing::TestWithParam<const char *> {};

TEST_P(ViewerFiles, GtkwaveShowsEveryLineGroupedAndMarksTheBursts)
{
    // Compared as a vector, so the order in which GTKWave lists the signals counts as well as the
    // names.
    const std::vector<std::string> lines = {"board.SCLK_PA11", "board.PICO_PA18", "board.POCI_PA4",
                                            "board.TX_PA27",   "board.HIGH_PA2",  "board.HIGH_PA17",
                                            "board.HIGH_PA23", "board.HIGH_PA28"};
    struct Case {
        const char *args;
        size_t bursts;  // of the frame log inside the trace
    };
    // The second case opens its trace at 1.8 s, so the marks must follow the window and not the
    // whole run.
    for (const Case &k : {Case{"--lines 2", 2}, Case{"--lines 3 --vcd-window 1.8:", 2}}) {
        const std::string dir = folder("gtkw");
        const std::string vcd = dir + "/run.vcd";
        const ProgramRun o =
            testsupport::runProgram(GetParam(), std::string(k.args) + " --raw --frames --vcd " + shellQuoted(vcd));
        ASSERT_EQ(o.status, 0) << o.err;
        // The frame log covers the whole run, the marks only the trace. Dropping from the front
        // keeps the last k.bursts times: with three bursts logged and two expected, the first one
        // goes.
        std::vector<double> bursts = burstsOfFrameLog(o.err);
        while (bursts.size() > k.bursts) bursts.erase(bursts.begin());  // those before the window

        // The command line names only the VCD; the program is expected to put run.gtkw beside it
        // unasked.
        const GtkwaveView view = openInGtkwave(dir + "/run.gtkw");
        EXPECT_EQ(view.signals, lines) << view.output;
        // Stops here on a missing or surplus mark, as the loop pairs marks and bursts one to one.
        ASSERT_EQ(view.markers.size(), k.bursts) << view.output;
        // Marks are named in time order, A for the first burst and B for the second. GTKWave
        // reports nanoseconds, so 151688000 becomes 0.151688 s before the comparison.
        for (size_t i = 0; i < k.bursts; ++i) {
            const char name = static_cast<char>('A' + i);
            ASSERT_TRUE(view.markers.count(name)) << name;
            // The frame log gives microseconds.
            EXPECT_NEAR(static_cast<double>(view.markers.at(name)) * 1e-9, bursts[i], 1e-6) << name << " " << k.args;
        }
        EXPECT_GE(view.start, 0) << view.output;
        EXPECT_LE(view.start, view.markers.at('A')) << "the first burst is in the view";
    }
}

// --- PulseView setup and sigrok-cli ------------------------------------------------------------

// An INI file as QSettings writes it: section -> key -> value.
using Ini = std::map<std::string, std::map<std::string, std::string>>;

// Keys keep their backslashes: under [decode_signal0] the line decoder0\id=spi is stored as key
// decoder0\id with value spi. A key given twice keeps its last value, and lines without an equals
// sign are skipped.
Ini readIni(const std::string &text)
{
    Ini ini;
    std::istringstream in(text);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const size_t eq = line.find('=');
        // Splitting at the first equals sign leaves later ones in the value.
        if (eq != std::string::npos) ini[section][line.substr(0, eq)] = line.substr(eq + 1);
    }
    return ini;
}

// A decoder option as PulseView stores it, @ByteArray(...) of a GVariant of type x, s or d, as
// sigrok-cli takes it.
std::string optionText(const std::string &stored, const std::string &type)
{
    const std::string open = "@ByteArray(";
    // The prefix test comes first, so back() is not reached with an empty string. The question
    // mark makes an undecodable value stand out in the options printed with a failure.
    if (stored.rfind(open, 0) != 0 || stored.back() != ')') return "?" + stored;
    std::string bytes;
    // The bound i + 1 leaves out the closing parenthesis.
    for (size_t i = open.size(); i + 1 < stored.size();) {
        // An escape is taken as four characters, \x and two hex digits, giving one byte; anything
        // else is copied as it stands.
        if (stored.compare(i, 2, "\\x") == 0) {
            bytes += static_cast<char>(std::strtoul(stored.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 4;
        } else {
            bytes += stored[i++];
        }
    }
    // A string GVariant ends in a zero byte, which must not reach the command line.
    if (type == "s") return bytes.substr(0, bytes.find('\0'));
    if (bytes.size() != 8) return "?" + stored;
    if (type == "x") {
        int64_t v;
        // The bytes are taken in the host's order: on a little-endian machine 80 25 followed by
        // six zero bytes is 0x2580, which gives 9600.
        std::memcpy(&v, bytes.data(), 8);
        return std::to_string(v);
    }
    if (type == "d") {
        double v;
        std::memcpy(&v, bytes.data(), 8);
        char text[32];
        // %g drops trailing zeros, so 50.0 is passed on as 50.
        std::snprintf(text, sizeof text, "%g", v);
        return text;
    }
    return "?" + type;
}

// A decoder's channels as sigrok-cli lists them, required then optional: (id, name) in the order
// PulseView numbers them.
std::vector<std::pair<std::string, std::string>> decoderChannels(const std::string &id)
{
    const ProgramRun o = testsupport::runProgram(SIGROK_CLI, "-P " + id + " --show");
    std::vector<std::pair<std::string, std::string>> channels;
    std::istringstream in(o.out);
    std::string line;
    bool inChannels = false;
    while (std::getline(in, line)) {
        // Both headings feed the same list, which keeps the numbering running on from the required
        // to the optional channels.
        if (line == "Required channels:" || line == "Optional channels:") {
            inChannels = true;
        } else if (inChannels && line.rfind("- ", 0) == 0) {
            // In "- clk (CLK): Clock" open is 5 and close is 10, which gives the id clk and the
            // name CLK.
            const size_t open = line.find(" ("), close = line.find("):");
            if (open != std::string::npos && close != std::string::npos)
                channels.push_back({line.substr(2, open - 2), line.substr(open + 2, close - open - 2)});
        } else if (line != "None.") {
            // Other text ends the list, so dashed lines under later headings are not taken for
            // channels. The word None. only marks an empty group and changes nothing.
            inChannels = false;
        }
    }
    return channels;
}

// The session's channels as sigrok-cli shows them.
std::set<std::string> sessionChannels(const std::string &sr)
{
    const ProgramRun o = testsupport::runProgram(SIGROK_CLI, "-i " + shellQuoted(sr) + " --show");
    std::set<std::string> names;
    std::istringstream in(o.out);
    std::string line;
    // The dash and blank take 2 characters and ": logic" takes 7, hence the 9: "- D0: logic" has
    // 11 characters and yields D0. A line of just 9 would have an empty name.
    while (std::getline(in, line))
        if (line.rfind("- ", 0) == 0 && line.size() > 9 && line.compare(line.size() - 7, 7, ": logic") == 0)
            names.insert(line.substr(2, line.size() - 9));
    return names;
}

// Turns the setup file into sigrok-cli decoder arguments, decodes the session with them, and
// compares the UART bytes with the program's own output and the SPI bytes with those the protocol
// layer predicts.
TEST_P(ViewerFiles, SessionDecodesWithItsPulseViewSetupToTheRunsBytesAndPasses)
{
    // The empty string leaves the sample rate to the program's default.
    for (const char *rate : {"", "--samplerate 8000000"}) {
        const std::string dir = folder("session");
        const std::string sr = dir + "/run.sr";
        const ProgramRun o =
            testsupport::runProgram(GetParam(), std::string("--lines 2 --raw ") + rate + " --sr " + shellQuoted(sr));
        ASSERT_EQ(o.status, 0) << o.err;
        const Ini setup = readIni(readFile(dir + "/run.pvs"));
        const std::set<std::string> channels = sessionChannels(sr);
        ASSERT_EQ(channels.size(), 8u);

        ASSERT_TRUE(setup.count("General"));
        const int decoders = std::atoi(setup.at("General").at("decode_signals").c_str());
        ASSERT_EQ(decoders, 2);
        std::string options;
        std::set<std::string> ids;
        for (int d = 0; d < decoders; ++d) {
            const auto &s = setup.at("decode_signal" + std::to_string(d));
            // With one decoder in each signal, the decoder0 keys below describe all of it.
            ASSERT_EQ(s.at("decoders"), "1");
            const std::string id = s.at("decoder0\\id");
            ids.insert(id);
            // Grows into one argument of the form -P uart:rx=TX_PA27:baudrate=9600, channels first
            // and then options.
            std::string decoder = "-P " + id;
            // PulseView numbers a decoder's channels as libsigrokdecode lists them.
            const auto known = decoderChannels(id);
            const int count = std::atoi(s.at("channels").c_str());
            // Equal counts also keep known[c] in range in the loop.
            ASSERT_EQ(static_cast<size_t>(count), known.size()) << id;
            for (int c = 0; c < count; ++c) {
                const std::string key = "channel" + std::to_string(c) + "\\";
                EXPECT_EQ(s.at(key + "name"), known[c].second) << id << " channel " << c;
                auto assigned = s.find(key + "assigned_signal_name");
                // A channel without an assigned signal is left out of the argument.
                if (assigned == s.end()) continue;
                EXPECT_TRUE(channels.count(assigned->second)) << assigned->second << " is no channel of the session";
                decoder += ":" + known[c].first + "=" + assigned->second;
            }
            const int n = std::atoi(s.at("decoder0\\options").c_str());
            for (int i = 0; i < n; ++i) {
                const std::string key = "decoder0\\option" + std::to_string(i) + "\\";
                decoder += ":" + s.at(key + "name") + "=" + optionText(s.at(key + "value"), s.at(key + "type"));
            }
            options += decoder + " ";
        }
        EXPECT_EQ(ids, (std::set<std::string>{"spi", "uart"}));

        const tracetest::Decode decoded = tracetest::decodeSession(sr, options);
        EXPECT_EQ(decoded.diagnostics, "") << options;
        const std::vector<uint8_t> uart = tracetest::bytesOf(decoded, "uart-1", "RX");
        EXPECT_EQ(std::string(uart.begin(), uart.end()), o.out) << options << rate;
        EXPECT_EQ(tracetest::bytesOf(decoded, "spi-1", "MOSI data"), protocol::linkFromReset(2)) << options << rate;

        // The capture checker must accept the same session without being told any channel names.
        const ProgramRun check = testsupport::runProgram(RANVALE_CHECK_PATH, shellQuoted(sr));
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
}

// GoogleTest takes only letters, digits and underscores in these names, so the programs' file
// names must keep to them.
INSTANTIATE_TEST_SUITE_P(Programs, ViewerFiles, testing::Values(RANVALE_SIM_PATH, RANVALE_EMU_PATH),
                         [](const auto &info) { return std::filesystem::path(info.param).filename().string(); });

}  // namespace
