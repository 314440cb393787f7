// The frame log: every driver operation called on the simulated board, as the chip model parsed
// its frames; and the decoding of single frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "firmware/board/board_config.h"
#include "firmware/sonvira/sonvira.h"
#include "platform/delay.h"
#include "platform/sim/board.h"
#include "sim/hosted_firmware.h"
#include "sim/sonvira_chip.h"
#include "trace/frame_log.h"

namespace {

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The driver straight on the simulated board, after the board configuration, with the chip on SPI0.
class DriverFrames : public ::testing::Test {
protected:
    // The board is reached through a global function and outlasts each test, so it is reset here
    // along with the firmware's statics. The chip is attached before the board configuration runs.
    void SetUp() override
    {
        simboard::Board &b = simboard::board();
        b.powerOnReset();
        restoreFirmwareStatics();
        chip.reset();
        // Metres, echo width in microseconds and relative amplitude. They come back in the replies
        // as 320 us / 16 = width 20 and 480 / 16 = 30, with amplitudes 128 and 255.
        chip.setScene({sim::SceneObject{1.2, 320, 0.5}, sim::SceneObject{10.0, 480, 1.0}});
        b.spi().attach(&chip);
        SYSCFG_DL_init();
    }
    // The chip is a member of the fixture and dies with it, so the board must not keep a pointer
    // to it.
    void TearDown() override { simboard::board().spi().attach(nullptr); }

    // Every operation of the driver that talks to the chip, each measurement selector once.
    void callEveryOperation()
    {
        // The set-up calls and the register write and read give frames 0 to 5, with the register
        // write at 4 and the read at 5. The tests pick log lines by these positions, so a call
        // added or moved here shifts them.
        initThresholds(1);
        defaultSonvira(0);
        initTVG(2, 1);
        registerWrite(0x10, 0x5A);
        (void)registerRead(0x10);
        // Each selector gives two frames, the command and its result request, so these eight fill
        // frames 6 to 21. Selectors 17 to 20 give the BC_ forms of the commands that 0 to 3 give.
        for (byte selector : {0, 1, 2, 3, 17, 18, 19, 20}) {
            ultrasonicCmd(selector, 2);
            // Lets the measurement end before its result is asked for; a request that comes too
            // soon is marked early in the log.
            DL_Common_delayCycles(kMeasuringWaitCycles);
            pullUltrasonicMeasResult();
        }
        // Each dump gives three frames, a register write on either side of the measurement
        // command: 22 to 24 for selector 0, then 25 to 27 for selector 17.
        runEchoDataDump(0);
        runEchoDataDump(17);
        DL_Common_delayCycles(kMeasuringWaitCycles);
        // Brings the chip model up to the board's present time before a test reads its frames.
        chip.advanceTo(simboard::board().clock().seconds());
    }

    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (const sim::ChipFrame &f : chip.frames()) out.push_back(trace::describeFrame(f));
        return out;
    }

    static std::string nameOf(const std::string &line)
    {
        // Skips the sequence number and the padding after '#', then takes the text up to the next
        // space: "#7     UMR      checksum" gives "UMR".
        size_t at = line.find('#');
        size_t start = line.find_first_not_of("0123456789 ", at + 1);
        return line.substr(start, line.find(' ', start) - start);
    }

    sim::SonviraChip chip;
};

// The expected frame names in sending order: one row for the set-up, two for the measurements with
// their result requests, one for the two echo dumps. Positions count from 0 and match the frame
// sequence numbers.
const std::vector<std::string> kEveryOperation = {
    "THRBW",   "EEBW", "SRW",     "TVGBW", "SRW",     "SRR",                     //
    "P1BL",    "UMR",  "P2BL",    "UMR",   "P1LO",    "UMR",  "P2LO",    "UMR",  //
    "BC_P1BL", "UMR",  "BC_P2BL", "UMR",   "BC_P1LO", "UMR",  "BC_P2LO", "UMR",  //
    "SRW",     "P1BL", "SRW",     "BC_RW", "BC_P1BL", "BC_RW"};

TEST_F(DriverFrames, NamesEveryFrameOfEveryOperationAndDecodesTheReplies)
{
    callEveryOperation();
    std::vector<std::string> log = lines();
    std::vector<std::string> names;
    for (const std::string &line : log) names.push_back(nameOf(line));
    EXPECT_EQ(names, kEveryOperation);
    for (const std::string &line : log) EXPECT_TRUE(contains(line, " ok")) << line;

    // Payload and checksum as sent; the register read shows the value the write left.
    EXPECT_TRUE(contains(log[4], "SRW      payload 10 5A  checksum ")) << log[4];
    EXPECT_TRUE(contains(log[5], "SRR      payload 10  checksum E6 ok  reply 40 5A ")) << log[5];
    EXPECT_TRUE(contains(log[5], ": register 10 = 5A")) << log[5];
    EXPECT_TRUE(contains(log[22], "SRW      payload 40 80  checksum 35 ok")) << log[22];
    EXPECT_TRUE(contains(log[27], "BC_RW    payload 40 00  checksum A9 ok")) << log[27];
    // Each result request: both objects of the scene, with the firmware's metres.
    for (size_t i = 7; i <= 21; i += 2) {
        // The reply holds four bytes for each object: two of time of flight, high byte first, then
        // width and amplitude. 1B 55 is 6997 us. Halving drops the odd microsecond, and 3498 x
        // 0.000001 x 343 gives 1.199814 m, slightly under the scene's 1.2.
        EXPECT_TRUE(contains(log[i], "UMR      checksum FA ok  reply 1B 55 14 80 E3 C5 1E FF ")) << log[i];
        EXPECT_TRUE(contains(log[i],
                             ": obj1 ToF 6997 us width 20 (320 us) amplitude 128 = 1.199814 m; "
                             "obj2 ToF 58309 us width 30 (480 us) amplitude 255 = 9.999822 m; closing "))
            << log[i];
        EXPECT_TRUE(contains(log[i], " ok")) << log[i];
    }
}

TEST_F(DriverFrames, FlagsTheFrameWhoseChecksumTheChipRejects)
{
    // The register write's checksum byte (frame #4, position 4) is damaged on its way in.
    chip.setFaultHook([](sim::ChipByteEvent &e) {
        // Positions count from the sync byte at 0, so a register write has its command at 1,
        // register at 2, value at 3 and checksum at 4. Flipping the low four bits always yields a
        // different byte.
        if (e.direction == sim::ChipByteEvent::Direction::toChip && e.frameSequence == 4 && e.position == 4)
            e.value ^= 0x0F;
    });
    callEveryOperation();
    std::vector<std::string> log = lines();
    // An assertion that ends the test, because the lines below index into the log.
    ASSERT_EQ(log.size(), kEveryOperation.size());
    EXPECT_EQ(nameOf(log[4]), "SRW");
    const uint8_t payload[] = {0x10, 0x5A};
    uint8_t right = protocol::frameChecksum(protocol::SRW, payload, 2);
    char verdict[64];
    std::snprintf(verdict, sizeof verdict, "payload 10 5A  checksum %02X bad (expected %02X)", right ^ 0x0F, right);
    EXPECT_TRUE(contains(log[4], verdict)) << log[4] << "\nwanted: " << verdict;
    EXPECT_EQ(chip.counters().badChecksums, 1u);
    for (size_t i = 0; i < log.size(); ++i) {
        if (i == 4) continue;
        EXPECT_FALSE(contains(log[i], " bad")) << log[i];
    }
    // The chip did not act on it: the read shows the register untouched.
    EXPECT_TRUE(contains(log[5], ": register 10 = 00")) << log[5];
}

// Builds a well-formed frame whose checksum matches; the cases then spoil single fields. The fixed
// sequence and time give every expected line the same start, "1.250000 s  #7".
sim::ChipFrame chipFrame(uint8_t code, std::vector<uint8_t> payload, std::vector<uint8_t> reply = {})
{
    sim::ChipFrame f;
    f.sequence = 7;
    f.firstByteSeconds = 1.25;
    f.code = code;
    f.payload = std::move(payload);
    // Computed from f.payload, since the parameter has already been moved from.
    f.expectedChecksum = protocol::frameChecksum(code, f.payload.data(), f.payload.size());
    f.checksum = f.expectedChecksum;
    f.reply = std::move(reply);
    return f;
}

TEST(FrameLine, DecodesRepliesAndVerdicts)
{
    struct Case {
        sim::ChipFrame frame;
        std::string expected;
    };
    sim::ChipFrame badSum = chipFrame(protocol::SRW, {0x40, 0x80});
    badSum.checksum = 0x12;
    badSum.verdict = protocol::FrameVerdict::badChecksum;
    sim::ChipFrame badCode = chipFrame(0x1F, {});
    badCode.verdict = protocol::FrameVerdict::badCode;
    // One of the two payload bytes is there, so with the sync and command bytes the frame stopped
    // after 3 of 5.
    sim::ChipFrame cut = chipFrame(protocol::SRW, {0x40});
    cut.verdict = protocol::FrameVerdict::incomplete;
    // An odd time of flight: 0B B9 is 3001 us, which halves to 1500 and so gives the same 0.514500
    // m as the 3000 us in the first case.
    sim::ChipFrame early = chipFrame(protocol::UMR, {}, {0x0B, 0xB9, 0x01, 0x02, 0x00});
    std::string thresholds = "88";
    for (int i = 1; i < 32; ++i) thresholds += " 88";
    early.earlyRequest = true;
    // Reply length decides the decoding: 13 bytes are three objects of four and a closing byte, 5
    // are one object and a closing byte, and 3 are too few for an object and are reported as cut
    // short. The 65535 us object covers the largest time: 32767 x 0.000001 x 343 = 11.239081 m.
    const Case cases[] = {
        {chipFrame(protocol::UMR, {}, {0x0B, 0xB8, 0x14, 0x80, 0x00, 0x3C, 0xFF, 0x00, 0xFF, 0xFF, 0x01, 0x02, 0x00}),
         "   1.250000 s  #7     UMR      checksum FA ok  reply 0B B8 14 80 00 3C FF 00 FF FF 01 02 00: "
         "obj1 ToF 3000 us width 20 (320 us) amplitude 128 = 0.514500 m; obj2 ToF 60 us width 255 (4080 us) amplitude "
         "0 "
         "= 0.010290 m; obj3 ToF 65535 us width 1 (16 us) amplitude 2 = 11.239081 m; closing 00 bad (expected 68)"},
        {chipFrame(protocol::SRR, {0x26}, {0x40, 0x0A, 0xB5}),
         "   1.250000 s  #7     SRR      payload 26  checksum D0 ok  reply 40 0A B5: register 26 = 0A"},
        {badSum, "   1.250000 s  #7     SRW      payload 40 80  checksum 12 bad (expected 35)"},
        {badCode,
         "   1.250000 s  #7     ?        code 1F bad: no such command, framing restarts at the next sync byte"},
        {cut, "   1.250000 s  #7     SRW      payload 40  incomplete: stopped after 3 of 5 bytes"},
        {chipFrame(protocol::UMR, {}), "   1.250000 s  #7     UMR      checksum FA ok  no reply clocked"},
        {chipFrame(protocol::UMR, {}, {0x0B, 0xB8, 0x14}),
         "   1.250000 s  #7     UMR      checksum FA ok  reply 0B B8 14: cut short after 3 bytes"},
        {early,
         "   1.250000 s  #7     UMR      checksum FA ok  early: the measurement had not ended  reply 0B B9 01 02 00: "
         "obj1 ToF 3001 us width 1 (16 us) amplitude 2 = 0.514500 m; closing 00 bad (expected 38)"},
        {chipFrame(protocol::BC_THRBW, std::vector<uint8_t>(32, 0x88)),
         "   1.250000 s  #7     BC_THRBW payload " + thresholds + "  checksum D5 ok"},
    };
    // Whole lines are compared, so column spacing counts as well as content.
    for (const Case &c : cases) EXPECT_EQ(trace::describeFrame(c.frame), c.expected);
}

}  // namespace
