// The emulator's control port as a bench script drives it, with Debian's socat: the board's
// commands move the object, unplug and plug the chip and reset the board during a live run, and
// the port keeps its bounds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "background_program.h"
#include "run_program.h"
#include "scratch_dir.h"

namespace {

using testsupport::BackgroundProgram;
using testsupport::ProgramRun;

constexpr size_t kShownLine = 52;  // "   1.853 s  P1 Obj1 Distance (m): ·····1.19981\n", in bytes
constexpr double kPass = 1.741917;

int controlPortOf(BackgroundProgram &emu)
{
    return testsupport::numberAfter(emu.waitForErrorLine("control port on 127.0.0.1:", 10), "127.0.0.1:");
}

// `text` sent to the port by socat, which then reads the answers until the port closes.
std::string ask(int port, const std::string &text)
{
    static const testsupport::ScratchDir dir("ranvale_emu_control_test");
    const std::string file = dir / "commands";
    std::ofstream(file, std::ios::binary) << text;
    const ProgramRun r = testsupport::runProgram(
        "/bin/sh",
        "-c \"timeout 20 '" RANVALE_SOCAT "' -t 5 - TCP:127.0.0.1:" + std::to_string(port) + " < '" + file + "'\"");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// A client of its own on a raw socket, connected and answered once ("cycles"); its descriptor, or
// -1 when no answer came within 30 s.
int heldClient(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 || write(fd, "cycles\n", 7) != 7) {
        if (fd >= 0) close(fd);
        return -1;
    }
    std::string answer;
    char c = 0;
    pollfd p{fd, POLLIN, 0};
    while (answer.find('\n') == std::string::npos && poll(&p, 1, 30000) == 1 && read(fd, &c, 1) == 1) answer += c;
    if (answer.rfind("virtual time ", 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

double secondsIn(const std::string &answer, const std::string &before)
{
    const size_t at = answer.find(before);
    return at == std::string::npos ? -1 : std::atof(answer.c_str() + at + before.size());
}

struct Shown {
    double seconds;
    std::string number;
};

std::vector<Shown> shownLines(const std::string &out)
{
    std::vector<Shown> lines;
    const std::regex line(R"( *(\d+\.\d+) s  P1 Obj1 Distance \(m\): (?:\xC2\xB7){5}(\S+))");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        lines.push_back({std::stod((*it)[1].str()), (*it)[2].str()});
    return lines;
}

// Each command's effect shows on the lines after the virtual time of its answer: the object moves,
// the chip goes silent and comes back from power-up, the board restarts from its reset.
TEST(ControlPort, CommandsMoveTheObjectUnplugTheChipAndResetTheBoard)
{
    BackgroundProgram emu(RANVALE_EMU_PATH, "--control tcp:0 --pace 20 --lines 0");
    const int port = controlPortOf(emu);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(emu.waitForOutput(1 * kShownLine, 30));
    const std::string moved = ask(port, "scene 0.5\nunplug\n");
    const double scene = secondsIn(moved, "amplitude 0.5, from "), unplugged = secondsIn(moved, "unplugged at ");
    ASSERT_GT(scene, 0) << moved;
    ASSERT_GE(unplugged, scene) << moved;
    ASSERT_TRUE(emu.waitForOutput(5 * kShownLine, 30));
    const std::string back = ask(port, "plug\n");
    const double plugged = secondsIn(back, "plugged in at ");
    ASSERT_GT(plugged, unplugged) << back;
    ASSERT_TRUE(emu.waitForOutput(9 * kShownLine, 30));
    const std::string reset = ask(port, "reset\n");
    EXPECT_EQ(reset.rfind("board and chip at power-up, the core running from its reset vector 0x", 0), 0u) << reset;
    ASSERT_TRUE(emu.waitForOutput(12 * kShownLine, 30));
    emu.signal(SIGTERM);
    const ProgramRun r = emu.finish(30);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;

    const std::vector<Shown> lines = shownLines(r.out);
    ASSERT_GE(lines.size(), 12u) << r.out;
    bool restarted = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Shown &l = lines[i];
        SCOPED_TRACE(std::to_string(i + 1) + ": " + std::to_string(l.seconds) + " s " + l.number);
        restarted = restarted || (i > 0 && l.seconds < lines[i - 1].seconds);
        std::string want;                 // empty: a line the change was under way in
        if (restarted) want = "0.49975";  // the scene stays over a reset
        else if (l.seconds < scene) want = "1.19981";
        else if (l.seconds > unplugged + kPass && l.seconds < plugged) want = "11.2390";
        else if (l.seconds > plugged + kPass) want = "0.49975";
        if (!want.empty()) {
            EXPECT_EQ(l.number, want);
        }
    }
    EXPECT_TRUE(restarted) << r.out;
    EXPECT_NE(r.err.find(" of virtual time since the last reset, "), std::string::npos) << r.err;
}

// What a careless client sends gets one answer line each; a line past the bound is refused whole,
// a last command without its line feed is still answered, and a client past the bound is closed.
TEST(ControlPort, EveryLineGetsOneAnswerWithinTheBounds)
{
    BackgroundProgram emu(RANVALE_EMU_PATH, "--control tcp:0 --pace 20 --lines 0");
    const int port = controlPortOf(emu);
    ASSERT_GT(port, 0);
    const std::string answers =
        ask(port, "scene\r\n\nscene 1 2 3 4\nscene inf\nbogus words\nhalt\nreset halt\nhelp glitch\n" +
                      std::string(300, 'x') + "\ncycles");
    const std::string expected[] = {
        "usage: scene D [W A] (one object at D metres, echo width W us, amplitude A, from now on)",
        "commands: reset [halt|run], halt, cycles, scene D [W A], unplug, plug, glitch (help NAME tells one)",
        "usage: scene D [W A] (one object at D metres, echo width W us, amplitude A, from now on)",
        "scene: 'inf' is not a distance in metres (0 or more)",
        "'bogus' is not a command; commands: reset [halt|run], halt, cycles, scene D [W A], unplug, plug, glitch "
        "(help NAME tells one)",
        "halt: needs a debugger to hold the core for (--gdb PORT)",
        "reset halt: needs a debugger to hold the core for (--gdb PORT)",
        "usage: glitch (a glitch of the chip's power: its state lost)",
        "line too long: a command is at most 256 characters",
    };
    std::string want;
    for (const std::string &e : expected) want += e + "\n";
    ASSERT_EQ(answers.substr(0, want.size()), want);
    EXPECT_EQ(answers.substr(want.size(), 13), "virtual time ") << answers;
    EXPECT_EQ(answers.back(), '\n');

    // Eight clients that hold their connection, each in once its first answer came, then a ninth.
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(heldClient(port));
        ASSERT_GE(held.back(), 0) << "client " << i + 1 << " got no answer";
    }
    EXPECT_EQ(ask(port, "cycles\n"), "the control port serves 8 clients at once: this one is closed\n");
    for (int fd : held) close(fd);
    emu.signal(SIGTERM);
    EXPECT_EQ(emu.finish(30).status, 128 + SIGTERM);
}

// With a debugger the port's commands go through the GDB server, which holds the core: reset
// halts it there, as monitor reset does.
TEST(ControlPort, WithADebuggerTheServerHoldsTheCore)
{
    BackgroundProgram emu(RANVALE_EMU_PATH, "--control tcp:0 --gdb 0 --pace 20 --lines 0");
    const int port = controlPortOf(emu);
    ASSERT_GT(port, 0);
    const std::string answers = ask(port, "reset halt\nhalt\nreset run\n");
    EXPECT_TRUE(std::regex_match(answers, std::regex("board and chip at power-up, the core halted at its reset "
                                                     "vector 0x[0-9a-f]+\nthe core is halted at 0x[0-9a-f]+\n"
                                                     "board and chip at power-up, the core running from its reset "
                                                     "vector 0x[0-9a-f]+\n")))
        << answers;
    emu.signal(SIGTERM);
    EXPECT_EQ(emu.finish(30).status, 128 + SIGTERM);
}

}  // namespace
