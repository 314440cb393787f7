// ranvale_emu's GDB server against Debian's gdb-multiarch, as a user on a probe would drive it, on
// the image with and without link-time optimisation under each timing; and against a debugger
// that misbehaves on the wire.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "background_program.h"
#include "emu/image_reader.h"
#include "run_program.h"
#include "scratch_dir.h"

namespace {

using testsupport::BackgroundProgram;
using testsupport::ProgramRun;

int portOf(BackgroundProgram &emu)
{
    return testsupport::numberAfter(emu.waitForErrorLine("GDB server on 127.0.0.1:", 10), "127.0.0.1:");
}

std::string hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%#x", v);
    return text;
}

// gdb's own words for where it stopped, one line a call: "AT tag function file:line pc=0x...".
const char kPrelude[] =
    "set pagination off\n"
    "set confirm off\n"
    "python\n"
    "def at(tag):\n"
    "    f = gdb.selected_frame()\n"
    "    sal = f.find_sal()\n"
    "    name = sal.symtab.filename.split('/')[-1] if sal.symtab else '?'\n"
    "    print('AT %s %s %s:%d pc=%#x' % (tag, f.name(), name, sal.line, f.pc()))\n"
    "def attempt(command):\n"
    "    try:\n"
    "        gdb.execute(command)\n"
    "    except gdb.error as e:\n"
    "        print('REFUSED %s: %s' % (command, e))\n"
    "end\n";

struct Session {
    ProgramRun gdb;  // standard output and error together in out
    ProgramRun emu;
};

// ranvale_emu with `emuArgs` waiting for a debugger, and one gdb-multiarch batch session on
// `symbols` running `commands`; the emulator's run is then awaited.
Session runSession(const std::string &emuArgs, const std::string &symbols, const std::string &commands)
{
    BackgroundProgram emu(RANVALE_EMU_PATH, emuArgs + " --gdb 0 --gdb-wait --pace 1000");
    Session s;
    const int port = portOf(emu);
    if (port <= 0) {
        s.emu = emu.finish(1);
        return s;
    }
    char script[] = "/tmp/ranvale_gdb_XXXXXX";
    const int fd = mkstemp(script);
    const std::string text = std::string(kPrelude) + "target remote :" + std::to_string(port) + "\n" + commands;
    if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size())) return s;
    close(fd);
    // Its warnings and the monitor's replies come on standard error, in order with the rest.
    s.gdb = testsupport::runProgram("timeout", "60 sh -c \"exec " RANVALE_GDB " -nx -batch -x '" + std::string(script) +
                                                   "' '" + symbols + "' 2>&1\"");
    std::remove(script);
    s.emu = emu.finish(60);
    return s;
}

// Each of `expected` found in `text`, each after the one before.
::testing::AssertionResult inOrder(const std::string &text, const std::vector<std::string> &expected)
{
    size_t from = 0;
    for (const std::string &e : expected) {
        const size_t at = text.find(e, from);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "no \"" << e << "\" after offset " << from << " in:\n" << text;
        from = at + e.size();
    }
    return ::testing::AssertionSuccess();
}

std::string scratch(const std::string &test, const std::string &name)
{
    static const testsupport::ScratchDir dir("ranvale_emu_gdb_test");
    return dir / (test + "_" + name);
}

std::string readText(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string stat(const std::string &err, const std::string &key)
{
    std::smatch m;
    return std::regex_search(err, m, std::regex("stat " + key + "=(\\S+)")) ? m[1].str() : "";
}

// A run a debugger halted ended as one never halted: the exit status, the lines, and the cycles,
// instructions charged and lines of its --stats.
void expectAsNeverHalted(const ProgramRun &halted, const ProgramRun &never)
{
    ASSERT_EQ(never.status, 0) << never.err;
    EXPECT_EQ(halted.status, 0) << halted.err;
    EXPECT_EQ(halted.out, never.out);
    for (const char *key : {"cycles", "instructions_charged", "lines"}) {
        EXPECT_FALSE(stat(never.err, key).empty()) << key;
        EXPECT_EQ(stat(halted.err, key), stat(never.err, key)) << key;
    }
}

struct Case {
    const char *name;
    const char *elf;
    const char *other;  // the other image, for load
    const char *timing;
};

class GdbSession : public ::testing::TestWithParam<Case> {
protected:
    std::string emuArgs(const std::string &elf, int lines) const
    {
        return "--timing " + std::string(GetParam().timing) + " --elf '" + elf + "' --lines " + std::to_string(lines);
    }
};

// Breakpoints set after their code has run, stepping, finish, until and tbreak on later passes, a
// conditional breakpoint on the delay routine and one inside its loop, a next over the rest of
// that 200 ms wait (gdb steps the routine's one line as a range), a look at SPI0's receive FIFO
// while the firmware reads it; then detached, the run ends with the cycles, charged instructions
// and bytes of a run never halted.
TEST_P(GdbSession, BreakpointsAndStepsOnLaterPassesLeaveTheRunAsIfNeverHalted)
{
    const Case &c = GetParam();
    const emu::Image image = emu::Image::fromElf(c.elf);
    const uint32_t delay = *image.address("DL_Common_delayCycles");
    const std::string halted = scratch(c.name, "halted.info"), straight = scratch(c.name, "never.info");
    const Session s = runSession(emuArgs(c.elf, 3) + " --stats --coverage '" + halted + "'", c.elf,
                                 "break uartSend\ncontinue\npython at('first')\ndelete\n"
                                 "break spiSendData\ncontinue\npython at('late')\ndelete\n"
                                 "tbreak spiSendData\ncontinue\npython at('tbreak')\n"
                                 "next\npython at('next')\n"
                                 "until\npython at('until')\n"
                                 "step\npython at('step')\nprintf \"R0 %u\\n\", $r0\n"
                                 "finish\npython at('finish')\n"
                                 "break DL_Common_delayCycles if $r0 == 4800000\ncontinue\npython at('condition')\n"
                                 "printf \"R0 %u\\n\", $r0\ndelete\n"
                                 "break *DL_Common_delayCycles+4\ncontinue\nprintf \"PASS %u\\n\", $r0\n"
                                 "continue\nprintf \"PASS %u\\n\", $r0\ndelete\n"
                                 "stepi\nstepi\nstepi\nprintf \"STEPPED %#x %u\\n\", $pc, $r0\n"
                                 "next\npython at('leaves')\n"
                                 "break link.cpp:105\ncontinue\ndelete\nnext\nx/xw 0x40469130\nx/xw 0x40469130\n"
                                 "break uartSend\ncontinue\npython at('again')\ndelete\n"
                                 "detach\n");
    EXPECT_TRUE(inOrder(
        s.gdb.out,
        {"AT first uartSend report.cpp:70", "AT late spiSendData link.cpp:88", "AT tbreak spiSendData link.cpp:88",
         "AT next spiSendData link.cpp:89", "AT until spiSendData link.cpp:90", "AT step DL_Common_delayCycles",
         "R0 500\n", "AT finish spiSendData link.cpp:", "AT condition DL_Common_delayCycles", "R0 4800000\n",
         "PASS 4799994\n", "PASS 4799990\n", "STEPPED " + hex(delay + 4) + " 4799986\n",
         "AT leaves main ranvale.cpp:17",
         "AT again uartSend report.cpp:70", "detached"}));
    // The chip's answer byte waiting in SPI0's receive FIFO, looked at twice: not popped.
    std::smatch fifo;
    ASSERT_TRUE(std::regex_search(s.gdb.out, fifo, std::regex("0x40469130:\t(0x[0-9a-f]+)\n0x40469130:\t(0x[0-9a-f]+)")))
        << s.gdb.out;
    EXPECT_EQ(fifo[1], fifo[2]);
    EXPECT_TRUE(inOrder(s.gdb.out, {"AT step DL_Common_delayCycles ", "pc=" + hex(delay)}));

    const ProgramRun never =
        testsupport::runProgram(RANVALE_EMU_PATH, emuArgs(c.elf, 3) + " --stats --coverage '" + straight + "'");
    expectAsNeverHalted(s.emu, never);
    // The loop's passes that the breakpoint inside it and the steps met ran for real.
    EXPECT_GE(std::stoull("0" + stat(s.emu.err, "instructions_executed")),
              std::stoull("0" + stat(never.err, "instructions_executed")));
    // What ran is what ran: halts and steps change no count of the coverage.
    EXPECT_FALSE(readText(straight).empty());
    EXPECT_EQ(readText(halted), readText(straight));
    std::remove(halted.c_str());
    std::remove(straight.c_str());
}

// Watchpoints on SRAM and on a peripheral register, met by a continue and by a step, refused where
// the firmware cannot reach; the registers a probe shows, the memory map; then kill.
TEST_P(GdbSession, WatchpointsRegistersAndTheMemoryMapAsOnAProbe)
{
    const Case &c = GetParam();
    const emu::Image image = emu::Image::fromElf(c.elf);
    const Session s = runSession(emuArgs(c.elf, 5), c.elf,
                                 "info mem\nprintf \"MSP %#x\\n\", $msp\ninfo registers\n"
                                 "break spiSendData\ncontinue\ndelete\nnext\nwatch *(char*)0x40469140\n"
                                 "set range-stepping off\nnext\nset range-stepping on\ndelete\n"
                                 "break uartSend\ncontinue\ndelete\n"
                                 "x/2xw 0x40109110\nx/xw 0x40469108\nx/xw 0xE000ED00\nx/xw 0xE000ED0C\n"
                                 "python attempt('x/xw 0x40109200')\npython attempt('x/xw 0x50000000')\n"
                                 "monitor scene 0.5\nwatch distance if distance < 1\ncontinue\ndelete\n"
                                 "watch *(char*)0x40109120\ncontinue\ncontinue\ndelete\n"
                                 "watch *(int*)0x40109200\npython attempt('continue')\ndelete\n"
                                 "watch *(int*)0xE000ED00\npython attempt('continue')\ndelete\n"
                                 "kill\n");
    EXPECT_TRUE(
        inOrder(s.gdb.out, {"0x00000000 0x00004000 flash blocksize 0x400", "0x20000000 0x20000400 rw",
                            "0x400a0000 0x400a2000 rw", "0x400af000 0x400b1000 rw", "0x40108000 0x4010a000 rw",
                            "0x40428000 0x4042a000 rw", "0x40468000 0x4046a000 rw", "0xe000e000 0xe000f000 rw"}));
    EXPECT_TRUE(inOrder(s.gdb.out, {"MSP " + hex(*image.word(0)), "\nmsp ", "\npsp ", "\nprimask ", "\ncontrol "}));
    // UART0's baud divisors for 9600 at 24 MHz, SPI0's serial clock divisor, a Cortex-M0+'s CPUID.
    EXPECT_TRUE(inOrder(
        s.gdb.out, {"0x40109110:\t0x0000009c\t0x00000010", "0x40469108:\t0x0000000b", "0xe000ed00:\t0x410cc601",
                    "0xe000ed0c:\t0xfa050000", "REFUSED x/xw 0x40109200: Cannot access memory at address 0x40109200",
                    "REFUSED x/xw 0x50000000: Cannot access memory at address 0x50000000"}));
    // gdb steps the line that stores to SPI0's TXDATA one instruction at a time: the step tells the hit.
    EXPECT_TRUE(inOrder(s.gdb.out, {"Hardware watchpoint 2: *(char*)0x40469140", "Old value = 0 '\\000'",
                                    "New value = 85 'U'", "scene: one object"}));
    EXPECT_TRUE(inOrder(s.gdb.out, {"scene: one object at 0.5 m", "Old value = 1.1998", "New value = 0.49975",
                                    "Hardware watchpoint", "New value = 13 '\\r'", "Old value = 13 '\\r'",
                                    "New value = 10 '\\n'", "Could not insert hardware watchpoint",
                                    "Could not insert hardware watchpoint", "[Inferior 1 (process 1) killed]"}));
    EXPECT_EQ(s.emu.status, 0) << s.emu.err;
    EXPECT_NE(s.emu.err.find("the debugger ended the run"), std::string::npos) << s.emu.err;
}

// Going back with gdb's reverse commands: from the second hit of a breakpoint to the first, one
// pass earlier, and on again to the second; to the store a watchpoint watches, before it is made;
// out of the 200 ms wait to where it began; a reverse step and a reverse finish; past the
// beginning of history gdb's own "no more history". Then detached, the board runs on: its lines,
// cycles and coverage are those of a run never halted.
TEST_P(GdbSession, ReverseExecutionReturnsToThePastAndLeavesTheRunAsIfNeverHalted)
{
    const Case &c = GetParam();
    const std::string halted = scratch(c.name, "reversed.info"), straight = scratch(c.name, "straight.info");
    const std::string haltedTrace = scratch(c.name, "reversed.vcd"), straightTrace = scratch(c.name, "straight.vcd");
    const Session s = runSession(
        emuArgs(c.elf, 3) + " --stats --coverage '" + halted + "' --vcd '" + haltedTrace + "'", c.elf,
        "python\n"
        "import re\n"
        "def cycle(tag):\n"
        "    print('CYCLE %s %s' % (tag, re.search(r'cycle (\\d+)', gdb.execute('monitor cycles', "
        "to_string=True)).group(1)))\n"
        "end\n"
        "break uartSend\ncontinue\npython cycle('first')\ncontinue\npython cycle('second')\n"
        "reverse-continue\npython at('back')\npython cycle('back')\ncontinue\npython cycle('again')\ndelete\n"
        "watch distance\nreverse-continue\npython at('store')\ndelete\n"
        "printf \"PC %#x\\n\", $pc\nreverse-stepi\nprintf \"BACK %#x\\n\", $pc\nstepi\nprintf \"FORTH %#x\\n\", $pc\n"
        "break DL_Common_delayCycles if $r0 == 4800000\ncontinue\npython cycle('wait')\nprintf \"R0 %u\\n\", $r0\n"
        "finish\npython cycle('waited')\nreverse-continue\npython cycle('rewait')\nprintf \"R0 %u\\n\", $r0\ndelete\n"
        "break spiSendData\ncontinue\ndelete\nreverse-finish\npython at('rfinish')\n"
        "reverse-continue\npython at('begin')\nreverse-stepi\npython at('still')\n"
        "detach\n");
    auto cycleOf = [&](const std::string &tag) {
        std::smatch m;
        return std::regex_search(s.gdb.out, m, std::regex("CYCLE " + tag + " (\\d+)")) ? std::stoull(m[1]) : 0ull;
    };
    EXPECT_TRUE(inOrder(s.gdb.out, {"AT back uartSend report.cpp:70", "Hardware watchpoint 2: distance",
                                    "Old value = ", "New value = ", "AT store main ranvale.cpp:", "PC ", "BACK ",
                                    "FORTH ", "R0 4800000\n", "R0 4800000\n", "AT rfinish ",
                                    "No more reverse-execution history.", "AT begin Reset_Handler",
                                    "No more reverse-execution history.", "AT still Reset_Handler", "detached"}));
    EXPECT_EQ(cycleOf("back"), cycleOf("first")) << s.gdb.out;
    EXPECT_EQ(cycleOf("again"), cycleOf("second")) << "the same future: " << s.gdb.out;
    std::smatch finished;
    ASSERT_TRUE(std::regex_search(s.gdb.out, finished, std::regex("AT rfinish (\\S+)"))) << s.gdb.out;
    EXPECT_NE(finished[1], "spiSendData") << "reverse-finish lands in the caller";
    EXPECT_GT(cycleOf("second"), cycleOf("first")) << s.gdb.out;
    EXPECT_GT(cycleOf("waited"), cycleOf("wait") + 4800000) << s.gdb.out;
    EXPECT_EQ(cycleOf("rewait"), cycleOf("wait")) << s.gdb.out;
    std::smatch pcs;
    ASSERT_TRUE(std::regex_search(s.gdb.out, pcs, std::regex("PC (0x[0-9a-f]+)[^]*?BACK (0x[0-9a-f]+)[^]*?FORTH (0x[0-9a-f]+)")))
        << s.gdb.out;
    EXPECT_NE(pcs[2], pcs[1]);
    EXPECT_EQ(pcs[3], pcs[1]);

    const ProgramRun never = testsupport::runProgram(
        RANVALE_EMU_PATH, emuArgs(c.elf, 3) + " --stats --coverage '" + straight + "' --vcd '" + straightTrace + "'");
    expectAsNeverHalted(s.emu, never);
    EXPECT_FALSE(readText(straight).empty());
    EXPECT_EQ(readText(halted), readText(straight)) << "what ran twice is counted once";
    EXPECT_FALSE(readText(straightTrace).empty());
    EXPECT_TRUE(readText(haltedTrace) == readText(straightTrace)) << "the trace of a run never taken back";
    for (const std::string &trace : {haltedTrace, straightTrace}) {
        std::remove(trace.c_str());
        std::remove((trace.substr(0, trace.size() - 4) + ".gtkw").c_str());  // the viewer's file beside it
    }
    std::remove(halted.c_str());
    std::remove(straight.c_str());
}

// Read and access watchpoints going back stop before the load and the store that met them (the
// chip's answer byte, read out of the receive buffer after the receive loop stored it); a change
// made in the past drops the history after it, one line says so, and the board lives on from
// there; a reset and a load each begin the history again.
TEST(GdbReverse, WatchpointsOfEachKindChangesInThePastResetsAndLoads)
{
    const Session s = runSession("--lines 3 --elf '" RANVALE_IMAGE_NOLTO_ELF "'", RANVALE_IMAGE_NOLTO_ELF,
                                 "break uartSend\ncontinue\ncontinue\ndelete\n"
                                 "rwatch misoBuf[2]\nreverse-continue\npython at('read')\ndelete\n"
                                 "awatch misoBuf[2]\nreverse-continue\npython at('stored')\ndelete\n"
                                 "reverse-stepi\nset var distance = 5\ncontinue\n");
    EXPECT_TRUE(inOrder(s.gdb.out, {"Hardware read watchpoint 2: misoBuf[2]", "Value = ",
                                    "AT read pullUltrasonicMeasResult measurement.cpp:41",
                                    "Hardware access (read/write) watchpoint 3: misoBuf[2]", "AT stored spiMosiIdle link.cpp:106",
                                    "exited normally"}));
    EXPECT_TRUE(inOrder(s.emu.err, {"the debugger changed the board in its past, at cycle "})) << s.emu.err;
    EXPECT_EQ(s.emu.status, 0) << s.emu.err;
    EXPECT_EQ(std::count(s.emu.out.begin(), s.emu.out.end(), '\n'), 3) << "each line once: " << s.emu.out;

    // Killed one pass back, the run is reported as far as it went: the lines it sent all count.
    const Session killed = runSession("--lines 0 --elf '" RANVALE_IMAGE_NOLTO_ELF "'", RANVALE_IMAGE_NOLTO_ELF,
                                      "break uartSend\ncontinue\ncontinue\ncontinue\nreverse-continue\nkill\n");
    EXPECT_EQ(std::count(killed.emu.out.begin(), killed.emu.out.end(), '\n'), 2) << killed.emu.out;
    EXPECT_TRUE(inOrder(killed.emu.err, {"ranvale_emu: 2 lines in "})) << killed.emu.err;

    const Session again = runSession("--lines 1 --elf '" RANVALE_IMAGE_NOLTO_ELF "'", RANVALE_IMAGE_NOLTO_ELF,
                                     "break uartSend\ncontinue\ndelete\nmonitor reset halt\nreverse-stepi\n"
                                     "python at('reset')\nstepi\nload\nreverse-stepi\npython at('loaded')\ndetach\n");
    EXPECT_TRUE(inOrder(again.gdb.out, {"the core halted at its reset vector", "No more reverse-execution history.",
                                        "AT reset Reset_Handler", "Start address", "No more reverse-execution history.",
                                        "AT loaded ", "detached"}));
    EXPECT_EQ(again.emu.status, 0) << again.emu.err;
}

// A serial client on the UART while gdb goes back and forth gets the stream of a run never taken
// back, each byte once. The board waits for the client and for gdb, so none of it is missed.
TEST(GdbReverse, ASerialClientGetsEachByteOnce)
{
    const std::string elf = RANVALE_IMAGE_NOLTO_ELF, bytes = scratch("serial", "bytes");
    std::remove(bytes.c_str());
    BackgroundProgram emu(RANVALE_EMU_PATH, "--elf '" + elf +
                                                "' --lines 3 --serial tcp:0 --serial-wait --gdb 0 --gdb-wait --pace 100");
    const int serialPort = testsupport::numberAfter(emu.waitForErrorLine("UART0 on tcp 127.0.0.1:", 10), "127.0.0.1:");
    ASSERT_GT(serialPort, 0) << emu.finish(1).err;
    BackgroundProgram client(RANVALE_SOCAT, "-u TCP:127.0.0.1:" + std::to_string(serialPort) + " OPEN:'" + bytes + "',creat");
    const int port = portOf(emu);
    ASSERT_GT(port, 0) << emu.finish(1).err;
    const ProgramRun g = testsupport::runProgram(
        "timeout", "60 " RANVALE_GDB " -nx -batch -ex 'target remote :" + std::to_string(port) +
                       "' -ex 'break uartSend' -ex continue -ex continue -ex reverse-continue -ex reverse-stepi "
                       "-ex continue -ex continue -ex delete -ex detach '" + elf + "'");
    EXPECT_EQ(g.status, 0) << g.out << g.err;
    EXPECT_EQ(emu.finish(60).status, 0);
    client.finish(30);  // the port closed at the end of the run
    const ProgramRun straight = testsupport::runProgram(RANVALE_EMU_PATH, "--elf '" + elf + "' --lines 3 --raw");
    ASSERT_EQ(straight.out.size(), 3u * 37) << straight.err;
    EXPECT_TRUE(readText(bytes) == straight.out) << "got " << readText(bytes).size() << " bytes";
    std::remove(bytes.c_str());
}

// The reverse commands as an IDE sends them, through gdb's machine interface: a reverse continue
// to the hit before, a reverse step into the caller, and a reverse continue with no point left,
// which stops at the beginning of history (gdb 13's MI gives that stop no reason; its CLI says
// "No more reverse-execution history.").
TEST(GdbReverse, TheMachineInterfacesReverseCommandsMoveBack)
{
    BackgroundProgram emu(RANVALE_EMU_PATH, "--elf '" RANVALE_IMAGE_NOLTO_ELF "' --lines 2 --gdb 0 --gdb-wait --pace 1000");
    const int port = portOf(emu);
    ASSERT_GT(port, 0);
    const std::string commands = scratch("mi", "commands");
    std::ofstream(commands) << "-target-select remote :" << port
                            << "\n-break-insert uartSend\n-exec-continue\n-exec-continue\n-exec-continue --reverse\n"
                               "-exec-step --reverse\n-break-delete\n-exec-continue --reverse\n-target-detach\n"
                               "-gdb-exit\n";
    const ProgramRun g = testsupport::runProgram(
        "timeout", "60 sh -c \"exec " RANVALE_GDB " --interpreter=mi -nx -q '" RANVALE_IMAGE_NOLTO_ELF "' < '" + commands +
                       "' 2>&1\"");
    std::remove(commands.c_str());
    EXPECT_TRUE(inOrder(g.out, {"^connected", "*stopped,reason=\"breakpoint-hit\"", "*stopped,reason=\"breakpoint-hit\"",
                                "*stopped,reason=\"breakpoint-hit\"", "func=\"uartSend\"",
                                "*stopped,reason=\"end-stepping-range\"", "func=\"main\"", "*stopped,frame=",
                                "func=\"Reset_Handler\"", "^done", "^exit"}));
    EXPECT_EQ(g.out.find("^error"), std::string::npos) << g.out;
    EXPECT_EQ(emu.finish(30).status, 0);
}

// The other image on the board, this one loaded into flash as a probe does, then run from reset.
TEST_P(GdbSession, LoadAndResetHaltRunTheLoadedImage)
{
    const Case &c = GetParam();
    const emu::Image image = emu::Image::fromElf(c.elf);
    const Session s = runSession(emuArgs(c.other, 2), c.elf,
                                 "load\nmonitor reset halt\nmaintenance flush register-cache\n"
                                 "printf \"PC %#x\\n\", $pc\n"
                                 "break spiSendData\ncontinue\npython at('loaded')\ndelete\ndetach\n");
    EXPECT_TRUE(inOrder(
        s.gdb.out, {"Start address", "the core halted at its reset vector", "PC " + hex(*image.word(4) & ~1u),
                    "AT loaded spiSendData link.cpp:88 pc=" + hex(*image.address("_Z11spiSendDataPKhh")), "detached"}));
    EXPECT_EQ(s.emu.status, 0) << s.emu.err;
    const ProgramRun own = testsupport::runProgram(RANVALE_EMU_PATH, emuArgs(c.elf, 2));
    EXPECT_EQ(s.emu.out, own.out) << "the lines of a run of the loaded image from its start";
    EXPECT_NE(s.emu.err.find("flash as the debugger programmed it"), std::string::npos) << s.emu.err;
}

// Coverage of one image's code says nothing of another loaded over it: the run writes none. The
// core stays halted after the load until gdb lets go, so the run cannot end before the detach.
TEST(GdbCoverage, ALoadOfAnotherImageLeavesNoTracefile)
{
    const std::string file = scratch("load", "run.info");
    const Session s = runSession("--lines 1 --coverage '" + file + "' --elf '" RANVALE_IMAGE_ELF "'",
                                 RANVALE_IMAGE_NOLTO_ELF, "load\nmonitor reset halt\ndetach\n");
    EXPECT_TRUE(inOrder(s.gdb.out, {"Start address", "detached"}));
    EXPECT_EQ(s.emu.status, 1) << s.emu.err;
    EXPECT_NE(s.emu.err.find("ranvale_emu: --coverage/--profile: the debugger loaded another image"), std::string::npos)
        << s.emu.err;
    EXPECT_FALSE(std::ifstream(file).good()) << "a tracefile of the wrong image";
    std::remove(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    ImagesAndTimings, GdbSession,
    ::testing::Values(Case{"lto_exact", RANVALE_IMAGE_ELF, RANVALE_IMAGE_NOLTO_ELF, "exact"},
                      Case{"lto_exact_loop", RANVALE_IMAGE_ELF, RANVALE_IMAGE_NOLTO_ELF, "exact-loop"},
                      Case{"nolto_exact", RANVALE_IMAGE_NOLTO_ELF, RANVALE_IMAGE_ELF, "exact"},
                      Case{"nolto_exact_loop", RANVALE_IMAGE_NOLTO_ELF, RANVALE_IMAGE_ELF, "exact-loop"}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// The part's four hardware breakpoints: gdb's own message for a fifth, which --gdb-breakpoints
// makes room for; and the monitor's numbers under the command line's rules.
TEST(GdbLimits, AFifthHardwareBreakpointFailsAndMonitorNumbersFollowTheCommandLine)
{
    const Session s =
        runSession("--lines 1", RANVALE_IMAGE_NOLTO_ELF,
                   "break uartSend\nbreak spiSendData\nbreak main\nbreak calcChecksum\n"
                   "break DL_Common_delayCycles\npython attempt('continue')\ndelete\n"
                   "monitor scene\nmonitor scene inf\nmonitor scene 0x10\nmonitor scene 1 -5\nmonitor scene 1 300 2\n"
                   "monitor scene 2.5 480 0.9\nkill\n");
    EXPECT_TRUE(inOrder(
        s.gdb.out,
        {"Cannot insert hardware breakpoint 5.", "usage: scene D [W A] (one object at D metres",
         "scene: 'inf' is not a distance in metres (0 or more)",
         "scene: '0x10' is not a distance in metres (0 or more)",
         "scene: '-5' is not an echo width in microseconds (0 or more)", "scene: '2' is not an amplitude from 0 to 1",
         "scene: one object at 2.5 m, echo width 480 us, amplitude 0.9"}));
    const Session raised = runSession("--lines 1 --gdb-breakpoints 5", RANVALE_IMAGE_NOLTO_ELF,
                                      "break uartSend\nbreak spiSendData\nbreak main\nbreak calcChecksum\n"
                                      "break DL_Common_delayCycles\ncontinue\npython at('five')\nkill\n");
    EXPECT_TRUE(inOrder(raised.gdb.out, {"Breakpoint 5 at", "AT five calcChecksum"}));
    EXPECT_EQ(raised.gdb.out.find("Cannot insert"), std::string::npos) << "the option raises the count";
}

// A load where the part has nothing is a bus error, taken as the core takes it: the HardFault
// handler's breakpoint is met in handler mode (IPSR and ICSR's VECTACTIVE at 3), with the load and
// the entry charged. With gdb attached the handler spins until gdb halts it, however long (here
// far beyond the emulator's 2 s guard); without a debugger the guard ends the run and the report
// names the exception and its handler by its vector, not the first alias at its address.
TEST(GdbFaults, ABusErrorStopsInTheHardFaultHandlerWhichSpinsUntilGdbHaltsIt)
{
    const Session s = runSession("--lines 1 --elf '" RANVALE_BUS_ERROR_ELF "'", RANVALE_BUS_ERROR_ELF,
                                 "break fault_load\ncontinue\nmonitor cycles\nbreak HardFault_Handler\ncontinue\n"
                                 "printf \"IPSR %u\\n\", $xpsr & 0x3f\nprintf \"VECTACTIVE %u\\n\", "
                                 "*(unsigned *)0xE000ED04 & 0x3f\nmonitor cycles\ndelete\n"
                                 "python\n"
                                 "import os, re, signal, threading\n"
                                 "def cycle():\n"
                                 "    return int(re.search(r'cycle (\\d+)', gdb.execute('monitor cycles', "
                                 "to_string=True)).group(1))\n"
                                 "start = cycle()\n"
                                 "while cycle() < start + 100000000:\n"
                                 "    threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()\n"
                                 "    gdb.execute('continue')\n"
                                 "print('SPUN')\n"
                                 "end\n"
                                 "printf \"PC %#x IPSR %u\\n\", $pc, $xpsr & 0x3f\nkill\n");
    const emu::Image image = emu::Image::fromElf(RANVALE_BUS_ERROR_ELF);
    const uint32_t handler = *image.address("HardFault_Handler") & ~1u;
    EXPECT_TRUE(inOrder(s.gdb.out, {"cycle ", "IPSR 3\n", "VECTACTIVE 3\n", "cycle ", "SPUN",
                                    "PC " + hex(handler) + " IPSR 3\n", "killed"}));
    std::smatch cycles;
    ASSERT_TRUE(std::regex_search(s.gdb.out, cycles, std::regex("cycle (\\d+)[^]*?cycle (\\d+)"))) << s.gdb.out;
    // The load's 2 cycles and the entry's 15 are charged before the handler's first instruction.
    EXPECT_EQ(std::stoull(cycles[2]), std::stoull(cycles[1]) + 2 + 15);
    EXPECT_EQ(s.emu.status, 1) << s.emu.err;
    EXPECT_TRUE(inOrder(s.emu.err, {"HardFault entry: bus error: read of 4 bytes at 0x30000000", "the debugger ended the run"}));
    EXPECT_EQ(s.emu.err.find("spin in a handler"), std::string::npos) << s.emu.err;
    EXPECT_EQ(s.emu.err.find("run guard"), std::string::npos) << s.emu.err;

    const ProgramRun alone = testsupport::runProgram(RANVALE_EMU_PATH, "--elf '" RANVALE_BUS_ERROR_ELF "' --lines 1");
    EXPECT_EQ(alone.status, 1);
    char at[16];
    std::snprintf(at, sizeof at, "0x%08x", handler);
    EXPECT_TRUE(inOrder(alone.err, {"spin in a handler at cycle 22: the CPU spins in the HardFault handler at " +
                                        std::string(at) + " (HardFault_Handler), taken for bus error: read of 4 "
                                                          "bytes at 0x30000000 (nothing of the part there) by the "
                                                          "instruction at"}));
}

// With acknowledgements on, as some probes' servers need them: an interrupt of the halted core (as
// an IDE sends one) leaves the next continue to run to its breakpoint, and the detach is answered
// before the connection closes.
TEST(GdbHabits, AnInterruptOfAHaltedCoreStopsNothingAndADetachWithAcknowledgementsIsAnswered)
{
    const Session s = runSession("--lines 2 --elf '" RANVALE_IMAGE_ELF "'", RANVALE_IMAGE_ELF,
                                 "set remote noack-packet off\nbreak spiSendData\ncontinue\npython at('first')\n"
                                 "interrupt\ncontinue\npython at('second')\ndetach\n");
    EXPECT_TRUE(inOrder(s.gdb.out, {"AT first spiSendData", "AT second spiSendData", "detached"}));
    EXPECT_EQ(s.gdb.out.find("SIGINT"), std::string::npos) << s.gdb.out;
    EXPECT_EQ(s.gdb.out.find("Remote connection closed"), std::string::npos) << s.gdb.out;
    EXPECT_EQ(s.emu.status, 0) << s.emu.err;  // the board ran on to its lines
}

// gdb's own recording on the board, as gdb resumes the one process the server names in its thread
// ids: steps recorded, the push into the start-up routine taken back (the registers and r4's stack
// word, which gdb recorded: it leaves lr's out) on the board itself, whose next step after the
// recording stops does the push again.
TEST(GdbRecord, RecordFullTakesAStepBackOnTheBoard)
{
    const emu::Image image = emu::Image::fromElf(RANVALE_IMAGE_NOLTO_ELF);
    const uint32_t sp = *image.word(0), entry = *image.address("startFirmware");
    auto state = [sp](const std::string &tag) {
        return "printf \"" + tag + " %#x %#x %#x\\n\", $pc, $sp, *(unsigned *)" + hex(sp - 8) + "\n";
    };
    const Session s = runSession("--lines 1 --elf '" RANVALE_IMAGE_NOLTO_ELF "'", RANVALE_IMAGE_NOLTO_ELF,
                                 "record full\nstepi\nstepi\nstepi\n" + state("BEFORE") + "stepi\n" + state("AFTER") +
                                     "reverse-stepi\n" + state("BACK") + "info record\nrecord stop\nstepi\n" +
                                     state("AGAIN") + "detach\n");
    EXPECT_EQ(s.gdb.status, 0) << s.gdb.out;
    EXPECT_EQ(s.gdb.out.find("internal-error"), std::string::npos) << s.gdb.out;
    auto line = [&s](const std::string &tag) {
        std::smatch m;
        return std::regex_search(s.gdb.out, m, std::regex(tag + " (0x[0-9a-f]+ 0x[0-9a-f]+) (\\S+)\n"))
                   ? std::vector<std::string>{m[1], m[2]}
                   : std::vector<std::string>{"", ""};
    };
    EXPECT_EQ(line("BEFORE")[0], hex(entry) + " " + hex(sp)) << s.gdb.out;
    EXPECT_EQ(line("AFTER")[0], hex(entry + 2) + " " + hex(sp - 8)) << s.gdb.out;
    EXPECT_NE(line("AFTER")[1], line("BEFORE")[1]) << "the push wrote r4's word";
    EXPECT_EQ(line("BACK"), line("BEFORE"));
    EXPECT_EQ(line("AGAIN"), line("AFTER"));
    EXPECT_TRUE(inOrder(s.gdb.out, {"Replay mode:", "Log contains 4 instructions.", "detached"}));
    EXPECT_EQ(s.emu.status, 0) << s.emu.err;
}

// Ctrl-C while gdb steps a line one instruction at a time (range stepping off, as gdb does
// when it cannot use it): the interrupt that arrives between two steps stops the next one.
TEST(GdbInterrupt, ACtrlCBetweenTheDebuggersStepsStopsThem)
{
    BackgroundProgram emu(RANVALE_EMU_PATH, "--elf '" RANVALE_IMAGE_NOLTO_ELF "' --lines 1 --gdb 0 --gdb-wait --pace 1000");
    const int port = portOf(emu);
    ASSERT_GT(port, 0);
    char script[] = "/tmp/ranvale_gdb_XXXXXX";
    const int fd = mkstemp(script);
    ASSERT_GE(fd, 0);
    const std::string text = std::string(kPrelude) + "target remote :" + std::to_string(port) +
                             "\nbreak DL_Common_delayCycles if $r0 == 4800000\ncontinue\ndelete\n"
                             "set range-stepping off\n"
                             "python import sys; sys.stderr.write('STEPPING\\n'); sys.stderr.flush()\n"
                             "next\npython at('interrupted')\nprintf \"R0 %u\\n\", $r0\ndetach\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    BackgroundProgram gdb(RANVALE_GDB, "-nx -batch -x '" + std::string(script) + "' '" RANVALE_IMAGE_NOLTO_ELF "'");
    // One step of the 200 ms wait after another: 3.6 million of them unless the interrupt stops them.
    EXPECT_NE(gdb.waitForErrorLine("STEPPING", 30), "");
    usleep(300000);
    gdb.signal(SIGINT);
    const ProgramRun g = gdb.finish(30);
    std::remove(script);
    EXPECT_TRUE(inOrder(g.out, {"Program received signal SIGINT", "AT interrupted DL_Common_delayCycles", "R0 ",
                                "detached"}))
        << g.err;
    const size_t r0 = g.out.find("R0 ");
    if (r0 != std::string::npos) {
        EXPECT_LT(std::stoull(g.out.substr(r0 + 3)), 4800000u) << "some passes stepped";
    }
    EXPECT_EQ(emu.finish(30).status, 0);
}

// Without --lines the board on the server runs until stopped, as on a probe: one debugger
// detaches, the next one attaches to the running board and ends the run.
TEST(GdbAttach, WithoutLinesTheBoardRunsOnForTheNextDebugger)
{
    BackgroundProgram emu(RANVALE_EMU_PATH, "--elf '" RANVALE_IMAGE_NOLTO_ELF "' --gdb 0 --pace 1000");
    const int port = portOf(emu);
    ASSERT_GT(port, 0);
    for (const char *ending : {"detach", "kill"}) {
        const ProgramRun g = testsupport::runProgram(
            "timeout", "60 " RANVALE_GDB " -nx -batch -ex 'target remote :" + std::to_string(port) +
                           "' -ex 'monitor cycles' -ex " + ending + " '" RANVALE_IMAGE_NOLTO_ELF "'");
        EXPECT_EQ(g.status, 0) << ending << ": " << g.out << g.err;
        EXPECT_NE(g.err.find("virtual time "), std::string::npos) << ending << ": " << g.out << g.err;
    }
    const ProgramRun r = emu.finish(30);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("ranvale_emu: (\\d+) lines in "))) << r.err;
    EXPECT_GT(std::stoi(m[1].str()), 5) << "past the default of a run without --gdb: " << r.err;
}

// --halt-on-failure: a scenario whose second line fails holds the core where that line's last
// character left the wire, in the character's wait, for a debugger that attaches after the halt
// line or one already waiting in a continue (which hears a SIGTRAP); its continue lets the run end
// with the lines, cycles, verdicts and exit status of a run never held.
TEST(GdbHaltOnFailure, TheCoreWaitsWhereTheFirstExpectationFailedUntilTheDebuggerContinues)
{
    const std::string yaml = scratch("halt", "line2.yaml"), junit = scratch("halt", "junit.xml");
    std::ofstream(yaml) << "name: held at line 2\nduration: 6 s\nobjects: [{distance: 1.2}]\nexpect:\n"
                           "  - {name: the first line, line: 1, shows: \"1.19981\"}\n"
                           "  - {name: the second line at 2 m, line: 2, distance: 2, within: 0.001 m}\n";
    struct Case {
        const char *name;
        const char *more;     // the emulator's options beside the scenario's
        const char *waitFor;  // the line of standard error the debugger waits for
        const char *commands;
        const char *stop;     // what gdb says of the halt
    };
    const Case cases[] = {
        {"attached after the halt", "", "the core halted at", "bt\nmonitor cycles\nprint distance\ncontinue\n",
         "in DL_Common_delayCycles"},
        {"waiting in a continue", " --gdb-wait", "GDB server on 127.0.0.1:",
         "continue\nbt\nmonitor cycles\nprint distance\ncontinue\n", "Program received signal SIGTRAP"},
    };
    const std::string scenario = "--scenario '" + yaml + "' --stats --gdb 0 --pace 1000";
    const ProgramRun never = testsupport::runProgram(RANVALE_EMU_PATH, scenario);
    ASSERT_EQ(never.status, 1) << never.err;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BackgroundProgram emu(RANVALE_EMU_PATH, scenario + " --junit '" + junit + "' --halt-on-failure" + c.more);
        const std::string ready = emu.waitForErrorLine(c.waitFor, 60);
        const int port = testsupport::numberAfter(ready, "127.0.0.1:");
        ASSERT_GT(port, 0) << emu.finish(1).err;
        const std::string args = " -ex 'target remote :" + std::to_string(port) + "'";
        std::string gdbArgs = "-nx -batch" + args;
        for (size_t from = 0, end; (end = std::string(c.commands).find('\n', from)) != std::string::npos; from = end + 1)
            gdbArgs += " -ex '" + std::string(c.commands).substr(from, end - from) + "'";
        const ProgramRun gdb = testsupport::runProgram(
            "timeout", "60 sh -c \"exec " RANVALE_GDB " " + gdbArgs + " '" RANVALE_IMAGE_ELF "' 2>&1\"");
        const ProgramRun run = emu.finish(60);

        // One line names the expectation, its evidence, the halt's time and the port.
        std::smatch halt;
        ASSERT_TRUE(std::regex_search(
            run.err, halt,
            std::regex("\nranvale_emu: FAILED the second line at 2 m: line 2 at [0-9.]+ s shows 1\\.19981 m, [^\n]*; the "
                       "core halted at ([0-9.]+) s for the debugger on 127\\.0\\.0\\.1:" + std::to_string(port) +
                       " \\(gdb: target remote :" + std::to_string(port) + "; continue lets the board run on\\)\n")))
            << run.err;
        EXPECT_EQ(run.err.find("the core halted", halt.position(0) + halt.length(0)), std::string::npos) << "once";
        // Stopped in the wait after line 2's last character, at the time the line says; line 3 to come.
        EXPECT_TRUE(inOrder(gdb.out, {c.stop, "DL_Common_delayCycles", "uartSend", "virtual time " + halt[1].str() + " s",
                                      "$1 = 1.19981", "exited normally]"}));
        std::vector<double> lines;
        const std::regex line(" *([0-9.]+) s  P1 Obj1 ");
        for (std::sregex_iterator it(run.out.begin(), run.out.end(), line), end;
             it != end; ++it)
            lines.push_back(std::stod((*it)[1].str()));
        ASSERT_EQ(lines.size(), 3u) << run.out;
        const double at = std::stod(halt[1].str());
        // In exact timing the closed form takes the character's 41.7 ms wait whole: the halt is at its last pass.
        EXPECT_GE(at, lines[1] - 0.0005);
        EXPECT_LT(at, lines[1] + 0.042);
        // The lines, the cycles, the verdicts, the exit status and the JUnit report as without the halt.
        EXPECT_EQ(run.out, never.out);
        for (const char *key : {"cycles", "instructions_charged", "lines"}) {
            EXPECT_FALSE(stat(never.err, key).empty()) << key;
            EXPECT_EQ(stat(run.err, key), stat(never.err, key)) << key;
        }
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(inOrder(run.err, {"met    the run: 3 lines in 6.000 s", "met    the first line:",
                                      "FAILED the second line at 2 m: line 2 at ",
                                      "scenario " + yaml + ": 2 of 3 met, 1 failed in 6.000 s of virtual time"}));
        EXPECT_NE(readText(junit).find("failures=\"1\""), std::string::npos) << readText(junit);
    }
    std::remove(yaml.c_str());
    std::remove(junit.c_str());
}

// A register finding holds the core right after the instruction whose access the part forbids
// (here a read of UART0 before it is powered), the next instruction of its block not yet run.
TEST(GdbHaltOnFailure, ARegisterFindingHoldsTheCoreRightAfterTheAccess)
{
    const std::string yaml = scratch("halt", "unpowered.yaml");
    std::ofstream(yaml) << "duration: 100 ms\nexpect:\n"
                           "  - {name: UART0 used powered, finding: unpowered-access, fires: no}\n";
    const std::string run = "--elf '" RANVALE_UNPOWERED_READ_ELF "' --scenario '" + yaml + "' --stats --gdb 0 --pace 1000";
    const ProgramRun never = testsupport::runProgram(RANVALE_EMU_PATH, run);
    BackgroundProgram emu(RANVALE_EMU_PATH, run + " --halt-on-failure");
    const std::string halt = emu.waitForErrorLine("the core halted at", 60);
    const int port = testsupport::numberAfter(halt, "127.0.0.1:");
    ASSERT_GT(port, 0) << emu.finish(1).err;
    const ProgramRun gdb = testsupport::runProgram(
        "timeout", "60 " RANVALE_GDB " -nx -batch -ex 'target remote :" + std::to_string(port) +
                       "' -ex 'p/x $pc' -ex 'p $r2' -ex continue '" RANVALE_UNPOWERED_READ_ELF "'");
    const ProgramRun r = emu.finish(60);
    EXPECT_NE(halt.find("FAILED UART0 used powered: unpowered-access fired at 0.000 s: UART0 IBRD (0x40109110) read by " +
                        std::string("0x00000014 (Reset_Handler+0x2) at cycle 2; the core halted at")),
              std::string::npos)
        << halt;
    const emu::Image image = emu::Image::fromElf(RANVALE_UNPOWERED_READ_ELF);
    EXPECT_TRUE(inOrder(gdb.out, {"$1 = " + hex(*image.address("after_read") & ~1u) + "\n", "$2 = 0\n",
                                  "exited normally]"}))
        << gdb.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(never.status, 1) << never.err;
    for (const char *key : {"cycles", "instructions_charged"}) {
        EXPECT_FALSE(stat(never.err, key).empty()) << key;
        EXPECT_EQ(stat(r.err, key), stat(never.err, key)) << key;
    }
    std::remove(yaml.c_str());
}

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
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got_.append(buffer, size_t(n));
        }
        std::string all;
        all.swap(got_);
        return all;
    }
    bool closed() const { return closed_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string got_;
};

std::string hexText(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// The Ctrl-C that stops nothing: one while the core is halted after a continue, a second one while
// it runs, one after a step once a reset came between. Only after a step, where gdb passes the
// user's Ctrl-C on between its steps, does it stop the next resume.
TEST(GdbWire, ACtrlCThatStopsNothingLeavesNoStopForLater)
{
    BackgroundProgram emu(RANVALE_EMU_PATH, "--elf '" RANVALE_IMAGE_ELF "' --lines 0 --gdb 0 --gdb-wait --pace 1000");
    const int port = portOf(emu);
    ASSERT_GT(port, 0);
    const uint32_t at = *emu::Image::fromElf(RANVALE_IMAGE_ELF).address("_Z11spiSendDataPKhh");
    char breakpoint[32];
    std::snprintf(breakpoint, sizeof breakpoint, "%x,2", at);
    {
        Wire w(port);
        ASSERT_TRUE(w.connected());
        w.send(Wire::packet("QStartNoAckMode"));
        EXPECT_NE(w.until("$OK#").find("$OK#"), std::string::npos);
        w.send(Wire::packet("Z1," + std::string(breakpoint)));
        EXPECT_NE(w.until("#").find("$OK#"), std::string::npos);
        struct Step {
            const char *what;
            std::string send;
            const char *reply;  // the stop reply that follows, or the reply to the last packet
        };
        const Step steps[] = {
            {"continue to the breakpoint", Wire::packet("c"), "$T05hwbreak"},
            {"a Ctrl-C while halted, then continue", "\x03" + Wire::packet("c"), "$T05hwbreak"},
            {"a step", Wire::packet("s"), "$T05thread"},
            {"a Ctrl-C, then a reset", "\x03" + Wire::packet("qRcmd," + hexText("reset halt")), "$OK#"},
            {"a step after the reset", Wire::packet("s"), "$T05thread"},
            {"a Ctrl-C between two steps, the registers read between", "\x03" + Wire::packet("g") + Wire::packet("s"),
             "$T02"},
            {"two Ctrl-C while it runs",
             Wire::packet("z1," + std::string(breakpoint)) + Wire::packet("c") + "\x03\x03", "$T02"},
            {"one stop for both", Wire::packet("Z1," + std::string(breakpoint)) + Wire::packet("c"), "$T05hwbreak"},
        };
        for (const Step &step : steps) {
            SCOPED_TRACE(step.what);
            w.send(step.send);
            const std::string got = w.until(step.reply);
            EXPECT_NE(got.find(step.reply), std::string::npos) << got;
            if (std::string(step.reply) != "$T02") {
                EXPECT_EQ(got.find("$T02"), std::string::npos) << "a stale stop: " << got;
            }
        }
        w.send(Wire::packet("k"));
    }
    const ProgramRun run = emu.finish(30);
    EXPECT_EQ(run.status, 0) << run.err;
}

TEST(GdbWire, MalformedPacketsAndAVanishedDebuggerLeaveTheBoardRunningAndTheServerReadyForInterruptResetAndKill)
{
    // Until the debugger kills it: however slow the host, the run cannot end between the sessions.
    BackgroundProgram emu(RANVALE_EMU_PATH, "--gdb 0 --pace 20 --lines 0");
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
             {"mzz,4", "Z9,0,2", "Pzz=1", "G00", "M20000000,4:zz", "qXfer:features:read:other.xml:0,10",
              "Z1,100000000,2",  // beyond the 32-bit bus: it would be cut to a breakpoint at 0
              "Z0,40108000,2",   // no code runs from a peripheral window
              "Z2,40109200,4",   // no register there: the watch would never fire
              "Z2,e000ed00,4",   // the firmware cannot reach the System Control Space
              "mfffffffe,4", "m100000000,4", "M0,4:00000000", "vFlashErase:100,400",
              // a length of 2^32, which would be cut to an empty range
              "m0,100000000", "M0,100000000:", "vFlashErase:0,100000000"}) {
            w.send(Wire::packet(body));
            const std::string reply = w.until("#");
            // An empty reply is "not supported", right for the unknown point type alone.
            const bool unsupported = std::string(body) == "Z9,0,2";
            EXPECT_EQ(reply.rfind(unsupported ? "+$#00" : "+$E", 0), 0u) << body << ": " << reply;
        }
        {
            Wire second(port);
            ASSERT_TRUE(second.connected()) << "accepted";
            second.until("never");
            EXPECT_TRUE(second.closed()) << "and closed at once";
        }
        EXPECT_NE(emu.waitForErrorLine("a second debugger", 5), "");
        w.send(Wire::packet("m0,4"));
        EXPECT_NE(w.until("#").find("+$00040020"), std::string::npos) << "the first one still served";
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
        w.send("+" + Wire::packet("qRcmd," + hexText("reset halt")));
        EXPECT_NE(w.until("$OK#").find("$O" + hexText("board and chip at power-up")), std::string::npos);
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
