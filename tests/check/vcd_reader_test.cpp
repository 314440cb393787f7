// The VCD reader on small dumps: what a sample holds, where the capture begins and ends, which
// signals become channels and under what names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "check/capture.h"

namespace {

std::string scratch(const std::string &name)
{
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/ranvale_vcd_" + std::to_string(getpid()) + "_" + name;
}

check::Capture read(const std::string &text, const check::ReadOptions &options = {})
{
    const std::string path = scratch("dump.vcd");
    std::ofstream(path, std::ios::binary) << text;
    return check::readLogicCapture(path, options);
}

std::string changesOf(const check::Capture &c)
{
    std::string s;
    for (const check::LevelChange &ch : c.changes) s += std::to_string(ch.sample) + ":" + std::to_string(ch.levels) + " ";
    return s;
}

struct Case {
    const char *name;
    std::string vcd;
    std::vector<std::string> channels;
    std::string changes;  // sample:levels of each change
    uint64_t samples;
};

const char kTwo[] =
    "$timescale 1 ns $end\n$scope module top $end\n$var wire 1 ! A $end\n$var wire 1 \" B $end\n"
    "$upscope $end\n$enddefinitions $end\n";

TEST(VcdReader, SamplesAsTheDumpHoldsThem)
{
    const Case cases[] = {
        // 8 MHz: 125 ns a sample. Within one sample the last value wins; a pulse inside one is gone.
        {"LastValueInASampleWins", std::string(kTwo) + "#0\n0!\n0\"\n#100\n1!\n#120\n0!\n#130\n1!\n#250\n1\"\n#400\n",
         {"A", "B"}, "0:0 1:1 2:3 ", 3},
        // The capture begins at the first time stamp, wherever that is.
        {"FirstTimeStampIsSampleZero", std::string(kTwo) + "#1000000\n1!\n#1000250\n0!\n#1000500\n", {"A", "B"},
         "0:1 2:0 ", 4},
        // A change at the last time stamp is kept: the capture reaches one sample past it.
        {"ChangeAtTheLastTimeStamp", std::string(kTwo) + "#0\n0!\n#250\n1!\n", {"A", "B"}, "0:0 2:1 ", 3},
        // x and z read low; a one-bit signal may be written as a vector; comments among the changes.
        {"UnknownLevelsReadLow",
         std::string(kTwo) + "#0\n$dumpvars\nx!\nz\"\n$end\n#125\nb1 !\n$comment note $end\n#250\nZ!\n1\"\n#375\n",
         {"A", "B"}, "0:0 1:1 2:2 ", 3},
        // One identifier declared twice drives both names; a bit select joins its name.
        {"AliasesAndBitSelects",
         "$timescale 10us $end\n$var wire 1 ! clk $end\n$var reg 1 ! alias [0] $end\n$var wire 8 # bus $end\n"
         "$enddefinitions $end\n#0\n0!\nb00000000 #\n#1\n1!\nb11111111 #\n#2\n",
         {"clk", "alias[0]"}, "0:0 1:3 ", 2},
        // The same name in two scopes: both channels by their scope path.
        {"SameNameInTwoScopes",
         "$timescale 1 us $end\n$scope module a $end\n$var wire 1 ! tx $end\n$upscope $end\n"
         "$scope module b $end\n$var wire 1 \" tx $end\n$var wire 1 # rx $end\n$upscope $end\n$enddefinitions $end\n"
         "#0\n1!\n#5\n1\"\n#6\n",
         {"a.tx", "b.tx", "rx"}, "0:1 5:3 ", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const check::Capture capture = read(c.vcd);
        EXPECT_EQ(capture.channels, c.channels);
        EXPECT_EQ(changesOf(capture), c.changes);
        EXPECT_EQ(capture.samples, c.samples);
    }
    const check::Capture slow = read(cases[4].vcd);
    EXPECT_EQ(slow.samplerate, 100000u);
    EXPECT_EQ(slow.downsample, 1u);
}

// Past 64 one-bit signals the named ones and those that change are kept; the named ones alone
// when the rest is still too many and they are all the check needs.
TEST(VcdReader, ManySignalsKeepTheNamedAndTheChanging)
{
    auto dump = [](int signals, int changing) {
        std::string vcd = "$timescale 1 ns $end\n$scope module top $end\n";
        for (int i = 0; i < signals; ++i)
            vcd += "$var wire 1 s" + std::to_string(i) + " n" + std::to_string(i) + " $end\n";
        vcd += "$upscope $end\n$enddefinitions $end\n#0\n";
        for (int i = 0; i < signals; ++i) vcd += "0s" + std::to_string(i) + "\n";
        vcd += "#125\n";
        for (int i = 0; i < changing; ++i) vcd += "1s" + std::to_string(i * 3) + "\n";
        return vcd + "#250\n";
    };
    check::ReadOptions named;
    named.names = {"n100", "top.n200"};
    const check::Capture kept = read(dump(5000, 3), named);
    EXPECT_EQ(kept.channels, (std::vector<std::string>{"n0", "n3", "n6", "n100", "top.n200"}));
    EXPECT_EQ(changesOf(kept), "0:0 1:7 ");

    EXPECT_THROW(read(dump(5000, 70), named), check::CaptureError);
    named.namesSuffice = true;
    EXPECT_EQ(read(dump(5000, 70), named).channels, (std::vector<std::string>{"n100", "top.n200"}));
    EXPECT_EQ(read(dump(64, 20)).channels.size(), 64u);  // up to 64 every one is kept, static or not
}

}  // namespace

// A line named on the command line by its full name, by its pin alone, or by its full name in a
// capture that calls it by pin: the names of the bench's traces, of older ones and of any probe.
TEST(CaptureChannels, ANameFindsItsLineByPinToo)
{
    struct Case {
        std::vector<std::string> channels;
        const char *name;
        int index;
    };
    const Case cases[] = {
        {{"SCLK_PA11", "PICO_PA18"}, "PICO_PA18", 1},
        {{"SCLK_PA11", "PICO_PA18"}, "PA18", 1},
        {{"PA11", "PA18"}, "PICO_PA18", 1},
        {{"PA11", "PA18", "PA18_x"}, "PA18", 1},  // the exact name first
        {{"D0", "D1"}, "D1", 1},
        {{"SCLK_PA11", "PICO_PA18"}, "PA1", -1},
        {{"SCLK_PA11", "PICO_PA18"}, "POCI_PA18", -1},  // another function on that pin is another line
        {{"D0", "D1"}, "PA11", -1},
    };
    for (const Case &k : cases) {
        check::Capture c;
        c.channels = k.channels;
        EXPECT_EQ(c.channelIndex(k.name), k.index) << k.name;
    }
}
