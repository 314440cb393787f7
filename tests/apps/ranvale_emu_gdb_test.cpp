// ranvale_emu's GDB server against Debian's gdb-multiarch, on the image with and without
// link-time optimisation, and against a debugger that misbehaves on the wire.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "background_program.h"
#include "emu/image_reader.h"
#include "run_program.h"

namespace {

using testsupport::BackgroundProgram;
using testsupport::ProgramRun;

int portOf(BackgroundProgram &emu)
{
    return testsupport::numberAfter(emu.waitForErrorLine("GDB server on 127.0.0.1:", 10), "127.0.0.1:");
}

// The line of ranvale.cpp that stores `distance`.
int storeLine()
{
    std::ifstream in(RANVALE_APP_SOURCE);
    std::string text;
    for (int n = 1; std::getline(in, text); ++n)
        if (text.find("distance = ") != std::string::npos && text.find_first_not_of(' ') == text.find("distance = "))
            return n;
    return 0;
}

// The instruction after the last store the line table gives to that line, from the disassembly.
uint32_t afterTheStore(const std::string &elf)
{
    const ProgramRun dump = testsupport::runProgram(RANVALE_OBJDUMP, "-dl '" + elf + "'");
    const std::string marker = "ranvale.cpp:" + std::to_string(storeLine());
    const std::regex instruction(R"(^\s*([0-9a-f]+):\s+[0-9a-f]{4}(?: [0-9a-f]{4})?\s+(\S+))");
    std::istringstream lines(dump.out);
    bool inLine = false, lastWasStore = false;
    uint32_t after = 0;
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (std::regex_search(l, m, instruction)) {
            const uint32_t address = uint32_t(std::stoul(m[1], nullptr, 16));
            if (lastWasStore) after = address;
            lastWasStore = inLine && m[2] == "str";
        } else if (l.find(".cpp:") != std::string::npos || l.find(".h:") != std::string::npos) {
            const size_t at = l.find(marker);  // "…/ranvale.cpp:18", perhaps " (discriminator 1)" after it
            inLine = at != std::string::npos && (at + marker.size() == l.size() || l[at + marker.size()] == ' ');
        }
    }
    return after;
}

std::string hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%#x", v);
    return text;
}

class GdbSession : public ::testing::TestWithParam<const char *> {};

TEST_P(GdbSession, BreaksWatchesMovesTheSceneStepsAndDetachesWhileTheBoardRunsOn)
{
    const std::string elf = GetParam();
    const emu::Image image = emu::Image::fromElf(elf);
    const uint32_t stored = afterTheStore(elf);
    ASSERT_NE(stored, 0u) << "no store of distance found in the disassembly";

    BackgroundProgram emu(RANVALE_EMU_PATH, "--elf '" + elf + "' --gdb 0 --gdb-wait --pace 50 --lines 3");
    const int port = portOf(emu);
    ASSERT_GT(port, 0);
    char script[] = "/tmp/ranvale_gdb_XXXXXX";
    const int fd = mkstemp(script);
    ASSERT_GE(fd, 0);
    const std::string commands = "set pagination off\nset confirm off\ntarget remote :" + std::to_string(port) +
                                 "\n"
                                 "printf \"PC %#x SP %#x\\n\", $pc, $sp\n"
                                 "break *" +
                                 hex(stored) +
                                 "\ncontinue\n"
                                 "printf \"FIRST %.17g\\n\", distance\n"
                                 "delete\nwatch distance\nmonitor scene 0.5\ncontinue\n"
                                 "printf \"SECOND %.17g AT %#x\\n\", distance, $pc\n"
                                 "stepi\nprintf \"STEPPED %#x\\n\", $pc\n"
                                 "monitor cycles\ndetach\n";
    ASSERT_EQ(write(fd, commands.data(), commands.size()), ssize_t(commands.size()));
    close(fd);
    const ProgramRun gdb =
        testsupport::runProgram(RANVALE_GDB, "-nx -batch -x '" + std::string(script) + "' '" + elf + "'");
    std::remove(script);
    const std::string out = gdb.out + gdb.err;  // monitor replies come on standard error

    EXPECT_NE(out.find("PC " + hex(*image.address("Reset_Handler")) + " SP " + hex(*image.word(0))), std::string::npos)
        << out << gdb.err;
    EXPECT_NE(out.find("FIRST 1.1998"), std::string::npos) << out;
    EXPECT_NE(out.find("Hardware watchpoint 2: distance\n\nOld value = 1.1998"), std::string::npos) << out;
    EXPECT_NE(out.find("New value = 0.49975"), std::string::npos) << out;
    EXPECT_NE(out.find("SECOND 0.49975"), std::string::npos) << out;
    const std::smatch at = [&] {
        std::smatch m;
        std::regex_search(out, m, std::regex("AT (0x[0-9a-f]+)\n[^]*STEPPED (0x[0-9a-f]+)"));
        return m;
    }();
    ASSERT_EQ(at.size(), 3u) << out;
    EXPECT_NE(at[1], at[2]) << "the step moved the core";
    EXPECT_NE(out.find("scene: one object at 0.5 m"), std::string::npos) << out;
    EXPECT_NE(out.find("virtual time"), std::string::npos) << out;
    EXPECT_NE(out.find("detached"), std::string::npos) << out;

    // Detached, the board ran on: the first line still had the first scene, the rest the second.
    const ProgramRun run = emu.finish(30);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string line = " P1 Obj1 Distance (m): \u00B7\u00B7\u00B7\u00B7\u00B7";
    EXPECT_NE(run.out.find(line + "1.19981\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(line + "0.49975\n" + "   5.3"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("3 lines"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Images, GdbSession, ::testing::Values(RANVALE_IMAGE_ELF, RANVALE_IMAGE_NOLTO_ELF),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.index == 0 ? "lto" : "nolto");
                         });

// A debugger on a raw socket.
class Wire {
public:
    explicit Wire(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Wire() { close(fd_); }
    bool connected() const { return connected_; }
    void send(const std::string &bytes)
    {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    static std::string packet(const std::string &body)
    {
        unsigned sum = 0;
        for (unsigned char c : body) sum += c;
        char tail[4];
        std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
        return "$" + body + tail;
    }
    // What arrives until `expected` is in it, or 5 s pass.
    std::string until(const std::string &expected)
    {
        for (int i = 0; i < 250 && got_.find(expected) == std::string::npos; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got_.append(buffer, size_t(n));
        }
        std::string all;
        all.swap(got_);
        return all;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string got_;
};

TEST(GdbWire, MalformedPacketsAndAVanishedDebuggerLeaveTheBoardRunningAndTheServerReadyForInterruptResetAndKill)
{
    BackgroundProgram emu(RANVALE_EMU_PATH, "--gdb 0 --pace 20 --lines 12");
    const int port = portOf(emu);
    ASSERT_GT(port, 0);
    {
        Wire w(port);
        ASSERT_TRUE(w.connected());
        w.send("$m0,4#00");  // wrong checksum
        EXPECT_EQ(w.until("-"), "-");
        w.send(Wire::packet("m0,4"));  // the vector table's first word
        EXPECT_NE(w.until("#").find("+$" + std::string("00040020")), std::string::npos);
        for (const char *body :
             {"mzz,4", "Z9,0,2", "Pzz=1", "G00", "M20000000,4:zz", "qXfer:features:read:other.xml:0,10"}) {
            w.send(Wire::packet(body));
            const std::string reply = w.until("#");
            EXPECT_TRUE(reply.rfind("+$E", 0) == 0 || reply.rfind("+$#00", 0) == 0) << body << ": " << reply;
        }
        w.send("$" + std::string(5000, 'g'));  // never ends
        EXPECT_EQ(w.until("-"), "-");
        w.send("$m0,4");  // and the debugger vanishes mid-packet
    }
    usleep(300000);  // the board runs on meanwhile
    {
        Wire w(port);
        ASSERT_TRUE(w.connected()) << "the server takes the next debugger";
        w.send(Wire::packet("?"));
        EXPECT_NE(w.until("#").find("+$T02"), std::string::npos) << "an attaching debugger finds the core stopped";
        w.send(Wire::packet("c"));
        EXPECT_EQ(w.until("+"), "+");
        usleep(100000);
        w.send("\x03");
        EXPECT_NE(w.until("#").find("$T02"), std::string::npos) << "interrupted";
        // Power-up again: the core at its reset vector, SRAM holding its power-up fill.
        std::string reset = "qRcmd,";
        for (unsigned char c : std::string("reset")) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", c);
            reset += two;
        }
        w.send("+" + Wire::packet(reset));
        EXPECT_NE(w.until("$OK#").find("$O626f617264"), std::string::npos) << "the console reply, \"board ...\"";
        const emu::Image image = emu::Image::fromElf(RANVALE_IMAGE_ELF);
        char pc[16];
        const uint32_t entry = *image.word(4) & ~1u;
        std::snprintf(pc, sizeof pc, "%02x%02x%02x%02x", entry & 0xFF, entry >> 8 & 0xFF, entry >> 16 & 0xFF,
                      entry >> 24);
        w.send("+" + Wire::packet("pf"));
        EXPECT_NE(w.until("#").find(std::string("$") + pc), std::string::npos);
        w.send("+" + Wire::packet("m20000000,8"));
        EXPECT_NE(w.until("#").find("$a5a5a5a5a5a5a5a5"), std::string::npos);
        w.send("+" + Wire::packet("k"));
    }
    const ProgramRun run = emu.finish(30);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("the debugger ended the run"), std::string::npos) << run.err;
    EXPECT_GE(run.out.size(), 2 * std::string(" P1 Obj1 Distance (m): ").size()) << "lines came between the sessions";
}

}  // namespace
