// UART0 of the emulated board on a pseudo-terminal and on a TCP port, read by Debian's
// python3-serial as a serial terminal reads a USB adapter.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "background_program.h"
#include "run_program.h"

namespace {

using testsupport::BackgroundProgram;
using testsupport::ProgramRun;

// Fast enough for a test: a line every 87 ms of wall time.
const char kRun[] = "--pace 20 --lines 24";
// Long enough that a slow start of the clients still finds the board sending.
const char kLongRun[] = "--pace 20 --lines 60";

std::string lineHex(const std::string &number)
{
    const std::string line = std::string("\r\n P1 Obj1 Distance (m): \0\0\0\0\0", 30) + number;
    std::string hex;
    char two[3];
    for (unsigned char c : line) {
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

ProgramRun readWith(const std::string &port, const std::string &options)
{
    return testsupport::runProgram("/usr/bin/python3",
                                   std::string("'") + SERIAL_READER_PATH + "' '" + port + "' " + options);
}

struct Form {
    const char *name;
    const char *args;    // the serial option
    const char *marker;  // what standard error says before the port
};

// The TCP port a run named on standard error.
int tcpPortOf(BackgroundProgram &emu)
{
    const std::string marker = "UART0 on tcp 127.0.0.1:";
    const std::string line = emu.waitForErrorLine(marker, 10);
    return line.empty() ? 0 : std::atoi(line.c_str() + line.find(marker) + marker.size());
}

class SerialServer : public ::testing::TestWithParam<Form> {
protected:
    // The port the program named on standard error.
    std::string portOf(BackgroundProgram &emu)
    {
        const std::string line = emu.waitForErrorLine(GetParam().marker, 10);
        const std::string text = line.substr(line.find(GetParam().marker) + std::string(GetParam().marker).size());
        if (std::string(GetParam().name) == "tcp")
            return "socket://127.0.0.1:" + std::to_string(std::atoi(text.c_str()));
        return text.substr(0, text.find(' '));
    }
};

TEST_P(SerialServer, AReaderGetsWholeLinesByteExactAndAReopenedOneAgainAfterTheNextLineBreak)
{
    BackgroundProgram emu(RANVALE_EMU_PATH, std::string(GetParam().args) + " " + kRun);
    const std::string port = portOf(emu);
    ASSERT_FALSE(port.empty());

    const ProgramRun first = readWith(port, "2");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, lineHex("1.19981") + lineHex("1.19981") + "\n");
    const ProgramRun again = readWith(port, "2 --reopen");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, lineHex("1.19981") + lineHex("1.19981") + "\n");

    // The readers came and went: the board ran on to its last line.
    const ProgramRun run = emu.finish(30);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("24 lines"), std::string::npos) << run.err;
}

// Clients that type without pause, as `socat -u /dev/zero` does, cost the board nothing: the
// typing is read and dropped, the other reader gets the lines and the run ends as it would.
TEST_P(SerialServer, AWriterFloodingThePortNeitherStallsTheBoardNorReachesAReader)
{
    BackgroundProgram emu(RANVALE_EMU_PATH, std::string(GetParam().args) + " " + kRun);
    const std::string port = portOf(emu);
    ASSERT_FALSE(port.empty());
    const std::string tcp = "socket://";
    const std::string into = port.rfind(tcp, 0) == 0 ? "TCP:" + port.substr(tcp.size()) : port + ",raw,echo=0";
    const std::string flood = "-u /dev/zero '" + into + "'";
    BackgroundProgram writer1(RANVALE_SOCAT, flood), writer2(RANVALE_SOCAT, flood), writer3(RANVALE_SOCAT, flood);

    const ProgramRun read = readWith(port, "2");
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, lineHex("1.19981") + lineHex("1.19981") + "\n");
    // The run's 24 lines take 2.1 s at its pace; a board held up by the writer takes several times that.
    const ProgramRun run = emu.finish(8);
    EXPECT_EQ(run.status, 0) << "the run did not end in time: " << run.err;
    EXPECT_NE(run.err.find("24 lines"), std::string::npos) << run.err;
}

// With --serial-wait the board keeps still until the first client comes, which then gets every
// line from the first: a board that had not waited would have sent its three lines and ended.
TEST_P(SerialServer, WithSerialWaitTheFirstClientGetsTheFirstLine)
{
    BackgroundProgram emu(RANVALE_EMU_PATH, std::string(GetParam().args) + " --serial-wait --pace 20 --lines 3");
    const std::string port = portOf(emu);
    ASSERT_FALSE(port.empty());
    std::this_thread::sleep_for(std::chrono::seconds(1));  // four times the three lines' 0.26 s
    const ProgramRun read = readWith(port, "3");
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, lineHex("1.19981") + lineHex("1.19981") + lineHex("1.19981") + "\n");
    const ProgramRun run = emu.finish(10);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("3 lines"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Forms, SerialServer,
                         ::testing::Values(Form{"pty", "--serial pty", "UART0 on "},
                                           Form{"tcp", "--serial tcp:0", "UART0 on tcp 127.0.0.1:"}),
                         [](const ::testing::TestParamInfo<Form> &info) { return std::string(info.param.name); });

// `socat TCP:... - < /dev/null` shuts its sending side at once and reads on.
TEST(SerialTcp, AClientThatHalfClosesStillGetsTheBytes)
{
    BackgroundProgram emu(RANVALE_EMU_PATH, std::string("--serial tcp:0 ") + kRun);
    const int port = tcpPortOf(emu);
    ASSERT_GT(port, 0);
    const ProgramRun got = testsupport::runProgram("/bin/sh", std::string("-c \"timeout 20 '") + RANVALE_SOCAT +
                                                                  "' -t 20 TCP:127.0.0.1:" + std::to_string(port) +
                                                                  " - < /dev/null | head -c 111\"");
    const std::string line = std::string("\r\n P1 Obj1 Distance (m): \0\0\0\0\0", 30) + "1.19981";
    EXPECT_NE(got.out.find(line), std::string::npos) << got.out.size() << " bytes: " << got.err;
    EXPECT_EQ(emu.finish(30).status, 0);
}

// Clients that come all at once find the port listening with room for them: each connects at once
// (well within the second after which a refused connection would be tried again), those beyond
// the bound are closed at once, and none is left waiting.
TEST(SerialTcp, ManyClientsAtOnceConnectAtOnceAndThoseBeyondTheBoundAreClosed)
{
    BackgroundProgram emu(RANVALE_EMU_PATH, std::string("--serial tcp:0 ") + kLongRun);
    const int port = tcpPortOf(emu);
    ASSERT_GT(port, 0);
    const ProgramRun clients = testsupport::runProgram(
        "/usr/bin/python3", std::string("'") + TCP_CLIENTS_PATH + "' " + std::to_string(port) + " 200 0.9");
    ASSERT_EQ(clients.status, 0) << clients.err;
    const int connected = testsupport::numberAfter(clients.out, "connected "),
              streaming = testsupport::numberAfter(clients.out, "streaming "),
              closed = testsupport::numberAfter(clients.out, "closed "),
              silent = testsupport::numberAfter(clients.out, "silent ");
    EXPECT_EQ(connected, 200) << clients.out;
    EXPECT_EQ(silent, 0) << clients.out;
    EXPECT_GE(streaming, 1) << clients.out;
    EXPECT_LE(streaming, 32) << "clients are bounded: " << clients.out;
    EXPECT_EQ(streaming + closed, connected) << clients.out;
    const ProgramRun run = emu.finish(30);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("60 lines"), std::string::npos) << run.err;
}

TEST(SerialLink, PointsAtThePseudoTerminalWhileTheRunLastsAndGoesWithIt)
{
    char dir[] = "/tmp/ranvale_serial_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/board";
    {
        BackgroundProgram emu(RANVALE_EMU_PATH, "--serial pty --serial-link '" + link + "' " + kRun);
        const std::string line = emu.waitForErrorLine("linked from", 10);
        ASSERT_FALSE(line.empty());
        usleep(500000);  // about six lines go out with nobody reading
        const ProgramRun read = readWith(link, "1 --fresh");
        const size_t eol = read.out.find('\n');
        ASSERT_NE(eol, std::string::npos) << read.err;
        EXPECT_LT(std::atoi(read.out.c_str()), 37) << "a late reader gets the bytes from then on, not the backlog";
        EXPECT_EQ(read.out.substr(eol + 1), lineHex("1.19981") + "\n") << read.err;
        EXPECT_EQ(emu.finish(30).status, 0);
    }
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed at the end";
    rmdir(dir);
}

// Ctrl-C or a kill of a run until stopped, and of one held at reset for a debugger: the link goes,
// the report comes, and the exit status is the shell's for that signal.
TEST(SerialLink, GoesWithTheRunThatASignalEnds)
{
    char dir[] = "/tmp/ranvale_serial_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/board";
    for (const char *more : {"--lines 0", "--lines 0 --gdb 0 --gdb-wait"}) {
        SCOPED_TRACE(more);
        BackgroundProgram emu(RANVALE_EMU_PATH, "--serial pty --serial-link '" + link + "' " + std::string(more));
        ASSERT_FALSE(emu.waitForErrorLine("linked from", 10).empty());
        emu.signal(SIGINT);
        const ProgramRun o = emu.finish(30);
        EXPECT_EQ(o.status, 130) << o.err;
        EXPECT_NE(o.err.find("faults        none"), std::string::npos) << o.err;
        struct stat st;
        EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed";
    }
    rmdir(dir);
}

TEST(SerialBadInput, APortInUseOrAnExistingLinkIsAOneLineErrorWithStatus2)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    const std::string busy = std::to_string(ntohs(a.sin_port));

    struct Case {
        std::string args, named;
    };
    const Case cases[] = {
        {"--serial tcp:" + busy, "ranvale_emu: --serial: port " + busy + " on 127.0.0.1: "},
        {"--gdb " + busy, "ranvale_emu: --gdb: port " + busy + " on 127.0.0.1: "},
        {"--serial pty --serial-link /tmp", "--serial-link"},
        {"--serial-link /tmp/x", "--serial-link"},
        {"--serial com1", "--serial"},
        {"--serial tcp:70000", "--serial"},
        {"--gdb-wait", "--gdb-wait"},
        {"--halt-on-failure --scenario held.yaml", "ranvale_emu: --halt-on-failure: needs --gdb PORT\n"},
        {"--halt-on-failure --gdb 0", "ranvale_emu: --halt-on-failure: needs --scenario FILE\n"},
        {"--history 60", "ranvale_emu: --history: needs --gdb PORT\n"},
        {"--history -1 --gdb 0", "--history"},
        {"--history 86401 --gdb 0", "--history"},
        {"--history 1m --gdb 0", "--history"},
        {"--serial-wait", "--serial-wait"},
        {"--pace 0", "--pace"},
        {"--pace fast", "--pace"},
    };
    for (const Case &c : cases) {
        const ProgramRun o = testsupport::runProgram(RANVALE_EMU_PATH, c.args + " --lines 1");
        EXPECT_EQ(o.status, 2) << c.args << "\n" << o.err;
        EXPECT_NE(o.err.find(c.named), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
    }
    close(fd);
}

}  // namespace
