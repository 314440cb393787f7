/*
 * Checks the simulated chip from the controller's side of a full-duplex byte link, in virtual
 * time. Link owns a chip and a clock: each byte sent goes into the chip at the current time and
 * brings one byte back, so an answer has to be clocked out with filler bytes after its request.
 * Time moves only when a test moves it, and the chip learns of it at the next byte or advanceTo
 * call. The tests then read the chip's registers, frame log and counters to see what it made of
 * the bytes, through framing, measurements, injected faults and power losses.
 */
#include "sim/sonvira_chip.h"

#include <gtest/gtest.h>

#include <vector>

#include "firmware/board/board_config.h"
#include "firmware/sonvira/sonvira.h"

namespace {

using protocol::FrameVerdict;
using sim::ChipByteEvent;
using sim::SonviraChip;
using Bytes = std::vector<uint8_t>;

// Cycles over clock frequency gives seconds; the cast comes before the division so that the
// fraction is kept.
constexpr double kByteGap = double(kByteGapCycles) / BOARD_MCLK_HZ;  // the firmware's pacing

// Drives the chip as the controller would: bytes at the firmware's pacing, in virtual time.
struct Link {
    SonviraChip chip;
    double now = 0;

    // Returns one MISO byte for each byte sent, in the same order. The clock moves on after each
    // byte, the last included, so whatever is sent next already starts one byte gap later.
    Bytes send(const Bytes &bytes)
    {
        Bytes miso;
        for (uint8_t b : bytes) {
            miso.push_back(chip.exchange(b, now));
            now += kByteGap;
        }
        return miso;
    }
    // Clocks out an answer. A filler is not the 0x55 that opens a frame, so any filler beyond the
    // end of an answer is counted as a stray byte.
    Bytes fillers(size_t count) { return send(Bytes(count, 0xFE)); }
    // Moves the test's clock only; the chip does nothing until the next exchange or advanceTo
    // brings it the new time.
    void wait(double seconds) { now += seconds; }
    // Needs at least one frame in the log. Rejected and incomplete frames are logged too, so this
    // is not always the last good one.
    const sim::ChipFrame &lastFrame() const { return chip.frames().back(); }
};

// The EEPROM block of the transducer preset the firmware loads first.
const Bytes kPreset0Eeprom = {0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                              0,    0,    0,    0,    0,    0x00, 0x00, 0x00, 0x71, 0xC7, 0x1C, 0x70, 0x5C, 0x8F, 0x00,
                              0x10, 0x12, 0x5C, 0x7F, 0x8C, 0x00, 0xEE, 0x7C, 0x0A, 0x00, 0x00, 0x08, 0x00};

// The checksum goes in as given and is not computed, so the expected value in a test stays
// independent of the code that checks it.
Bytes frame(uint8_t code, const Bytes &payload, uint8_t checksum)
{
    Bytes f = {0x55, code};
    for (uint8_t b : payload) f.push_back(b);
    f.push_back(checksum);
    return f;
}

// The checksum is the inverted sum of code and payload, with the carry out of the top bit added
// back in at the bottom. For reading 0xF7: 0x09 + 0xF7 = 0x100, which wraps to 0x01 and inverts to
// 0xFE; without the carry it would be 0xFF. The sync byte 0x55 takes no part.
TEST(SonviraChipFraming, AcceptsTheDriversFrames)
{
    struct Case {
        const char *name;
        Bytes bytes;
    };
    Bytes eeprom = frame(0x0C, kPreset0Eeprom, 0x3A);
    const Case cases[] = {
        {"P1BL", {0x55, 0x00, 0x01, 0xFE}},
        {"P1BL eight objects", {0x55, 0x00, 0x08, 0xF7}},
        {"UMR", {0x55, 0x05, 0xFA}},
        {"SRW gain range", {0x55, 0x0A, 0x26, 0xCF, 0x00}},
        {"SRR 0x26", {0x55, 0x09, 0x26, 0xD0}},
        {"SRR end-around carry", {0x55, 0x09, 0xF7, 0xFE}},
        {"SRW dump on", {0x55, 0x0A, 0x40, 0x80, 0x35}},
        {"BC_RW dump on", {0x55, 0x16, 0x40, 0x80, 0x29}},
        {"BC_RW dump off", {0x55, 0x16, 0x40, 0x00, 0xA9}},
        {"BC_P1BL", {0x55, 0x11, 0x01, 0xED}},
        {"TVGBW preset 0", {0x55, 0x0E, 0x88, 0x88, 0x88, 0x41, 0x04, 0x10, 0x40, 0xC2}},
        {"EEBW preset 0", eeprom},
    };
    // A new Link for each case, so the log and the counters hold that one frame alone.
    for (const Case &c : cases) {
        Link link;
        link.send(c.bytes);
        SCOPED_TRACE(c.name);
        ASSERT_EQ(link.chip.frames().size(), 1u);
        const sim::ChipFrame &f = link.lastFrame();
        EXPECT_EQ(f.verdict, FrameVerdict::ok);
        EXPECT_EQ(f.code, c.bytes[1]);
        // The logged payload leaves out the sync byte, the code and the checksum; for UMR the two
        // iterators meet and it is empty.
        EXPECT_EQ(f.payload, Bytes(c.bytes.begin() + 2, c.bytes.end() - 1));
        EXPECT_EQ(f.checksum, c.bytes.back());
        EXPECT_EQ(link.chip.counters().framesOk, 1u);
        EXPECT_EQ(link.chip.counters().protocolErrors(), 0u);
    }
}

TEST(SonviraChipFraming, BadChecksumIsCountedAndNotActedOn)
{
    Link link;
    link.send({0x55, 0x0A, 0x26, 0x4F, 0x81});  // good checksum would be 0x80
    EXPECT_EQ(link.lastFrame().verdict, FrameVerdict::badChecksum);
    EXPECT_EQ(link.lastFrame().expectedChecksum, 0x80);
    EXPECT_EQ(link.chip.counters().badChecksums, 1u);
    EXPECT_EQ(link.chip.reg(0x26), 0x0A);  // power-up value kept

    link.send({0x55, 0x00, 0x01, 0xFF});
    EXPECT_EQ(link.chip.counters().measurementsStarted, 0u);
    // The right checksum is 0xFA. A refused request prepares no answer, which is why the two
    // fillers that follow count as stray.
    link.send({0x55, 0x05, 0xFB});
    EXPECT_EQ(link.fillers(2), Bytes({0x00, 0x00}));  // no answer: the fillers are stray bytes
    EXPECT_EQ(link.chip.counters().badChecksums, 3u);
    EXPECT_EQ(link.chip.counters().strayBytes, 2u);
}

// Address 1 adds 0x20 to the sum: 0x20 + 0x00 + 0x01 = 0x21, inverted 0xDE, where address 0 gives
// 0xFE. The broadcast sums 0x11 + 0x01 = 0x12 to 0xED with no address in it. Only the two accepted
// frames start a measurement.
TEST(SonviraChipFraming, DeviceAddressEntersTheSumOfAddressedCodesOnly)
{
    Link link;
    link.chip.setAddress(1);
    link.send({0x55, 0x00, 0x01, 0xFE});  // right for address 0 only
    EXPECT_EQ(link.lastFrame().verdict, FrameVerdict::badChecksum);
    link.send({0x55, 0x00, 0x01, 0xDE});
    EXPECT_EQ(link.lastFrame().verdict, FrameVerdict::ok);
    link.send({0x55, 0x11, 0x01, 0xED});  // broadcast: bare code whatever the address
    EXPECT_EQ(link.lastFrame().verdict, FrameVerdict::ok);
    EXPECT_EQ(link.chip.counters().measurementsStarted, 2u);
}

TEST(SonviraChipFraming, StrayBytesCodesAbove25AndLongGaps)
{
    Link link;
    link.send({0xFE, 0x00});        // between frames: stray
    link.send({0x55, 0x1A});        // code 26: no such command
    link.send({0x55, 0x0A, 0x26});  // stops short ...
    link.wait(0.011);               // ... longer than the frame timeout
    link.send({0x55, 0x00, 0x01, 0xFE});

    const sim::ChipCounters &c = link.chip.counters();
    EXPECT_EQ(c.strayBytes, 2u);
    EXPECT_EQ(c.badCodes, 1u);
    EXPECT_EQ(c.incompleteFrames, 1u);
    // Two stray bytes, one bad code and one incomplete frame make the four. Stray bytes belong to
    // no frame and leave no log entry, so the log holds three frames.
    EXPECT_EQ(c.protocolErrors(), 4u);
    ASSERT_EQ(link.chip.frames().size(), 3u);
    EXPECT_EQ(link.chip.frames()[0].verdict, FrameVerdict::badCode);
    EXPECT_EQ(link.chip.frames()[0].code, 0x1A);
    EXPECT_EQ(link.chip.frames()[1].verdict, FrameVerdict::incomplete);
    EXPECT_EQ(link.chip.frames()[1].payload, Bytes({0x26}));
    EXPECT_EQ(link.chip.frames()[2].verdict, FrameVerdict::ok);  // framing recovered
    // Refused and incomplete frames use up sequence numbers as well, so the good one is number 2.
    EXPECT_EQ(link.chip.frames()[2].sequence, 2u);
}

TEST(SonviraChipFraming, GapJustUnderTheTimeoutKeepsTheFrame)
{
    Link link;
    link.send({0x55, 0x09, 0x26});
    // send has already moved the clock one byte gap past the last byte, so that gap is taken off
    // here and the silence is 9.9 ms in all. Together with the 11 ms case above, this brackets the
    // timeout.
    link.wait(0.0099 - kByteGap);
    link.send({0xD0});
    EXPECT_EQ(link.lastFrame().verdict, FrameVerdict::ok);
}

TEST(SonviraChipRegisters, PowerUpImageAtItsAddresses)
{
    SonviraChip chip;
    EXPECT_EQ(chip.reg(0x00), 0x00);  // USER_DATA1
    EXPECT_EQ(chip.reg(0x14), 0xAF);  // TVGAIN0
    EXPECT_EQ(chip.reg(0x1A), 0xFC);  // TVGAIN6
    EXPECT_EQ(chip.reg(0x1B), 0xC0);  // INIT_GAIN
    EXPECT_EQ(chip.reg(0x26), 0x0A);  // DECPL_TEMP
    EXPECT_EQ(chip.reg(0x2A), 0x00);  // P2_GAIN_CTRL
    EXPECT_EQ(chip.reg(0x40), 0x00);  // dump control
    EXPECT_EQ(chip.reg(0x5F), 0x88);  // P1_THR_0
    EXPECT_EQ(chip.reg(0x65), 0x84);  // P1_THR_6
    EXPECT_EQ(chip.reg(0x6F), 0x88);  // P2_THR_0
    EXPECT_EQ(chip.reg(0x7E), 0x80);  // P2_THR_15
    // The first address past the 32 threshold registers, which run from 0x5F to 0x7E.
    EXPECT_EQ(chip.reg(0x7F), 0x00);
}

TEST(SonviraChipRegisters, WritesStoreAndReadsAnswerFullDuplex)
{
    Link link;
    // Idle: the chip drives 0x00 while it receives.
    EXPECT_EQ(link.send({0x55, 0x0A, 0x26, 0x4F, 0x80}), Bytes(5, 0x00));
    EXPECT_EQ(link.chip.reg(0x26), 0x4F);
    EXPECT_EQ(link.chip.gainRange(), 1);

    // The request's own bytes bring back only zeros; the answer starts with the first byte clocked
    // after the checksum.
    EXPECT_EQ(link.send({0x55, 0x09, 0x26, 0xD0}), Bytes(4, 0x00));
    link.wait(0.010);  // the driver's wait before it clocks the answer
    const uint8_t diagValue[] = {SonviraChip::kDiagnosticByte, 0x4F};
    // The closing byte covers the bytes of the answer, diagnostic byte included, and not the code
    // that asked for it.
    uint8_t closing = protocol::closingByte(diagValue, 2);
    EXPECT_EQ(link.fillers(3), Bytes({SonviraChip::kDiagnosticByte, 0x4F, closing}));
    EXPECT_EQ(link.lastFrame().reply, Bytes({SonviraChip::kDiagnosticByte, 0x4F, closing}));
    EXPECT_EQ(link.chip.counters().repliesSent, 1u);
    EXPECT_EQ(link.chip.counters().protocolErrors(), 0u);  // fillers while answering are not frames

    // A frame right after the answer is parsed again.
    link.send({0x55, 0x16, 0x7E, 0x11, protocol::frameChecksum(0x16, Bytes{0x7E, 0x11}.data(), 2)});
    EXPECT_EQ(link.chip.reg(0x7E), 0x11);
}

// Each bulk command has a fixed block: 43 bytes from 0x00, 7 from 0x14, 32 from 0x5F. The gain
// block lies inside the first one, so the EEPROM bytes have to be checked before the gain write
// replaces seven of them.
TEST(SonviraChipRegisters, BulkWritesAndReadsUseTheirBlocks)
{
    Link link;
    link.send(frame(0x0C, kPreset0Eeprom, 0x3A));
    for (int i = 0; i < 43; ++i) EXPECT_EQ(link.chip.reg(static_cast<uint8_t>(i)), kPreset0Eeprom[i]) << i;

    Bytes tvg = {0x88, 0x88, 0x88, 0x41, 0x04, 0x10, 0x40};
    link.send(frame(0x18, tvg, protocol::frameChecksum(0x18, tvg.data(), tvg.size())));  // BC_TVGBW
    for (int i = 0; i < 7; ++i) EXPECT_EQ(link.chip.reg(static_cast<uint8_t>(0x14 + i)), tvg[i]);

    Bytes thr(32);
    // A different value in each place, so a block shifted or reordered by even one register shows.
    for (int i = 0; i < 32; ++i) thr[i] = static_cast<uint8_t>(i + 1);
    link.send(frame(0x10, thr, protocol::frameChecksum(0x10, thr.data(), thr.size())));
    EXPECT_EQ(link.chip.reg(0x5F), 1);
    EXPECT_EQ(link.chip.reg(0x7E), 32);

    link.send({0x55, 0x0F, 0xF0});  // THRBR
    // 32 data bytes and the closing byte; the gain read below takes 7 + 1 in the same way.
    Bytes answer = link.fillers(33);
    EXPECT_EQ(Bytes(answer.begin(), answer.end() - 1), thr);
    EXPECT_EQ(answer.back(), protocol::closingByte(thr.data(), thr.size()));

    link.send({0x55, 0x0D, 0xF2});  // TVGBR
    answer = link.fillers(8);
    EXPECT_EQ(Bytes(answer.begin(), answer.end() - 1), tvg);
    EXPECT_EQ(link.chip.counters().protocolErrors(), 0u);
}

// Time of flight is the round trip at 343 m/s: 2 x 1.2 / 343 = 6997.08 us, stored as 6997. Width
// counts steps of 16 us, so 320 gives 20, and amplitude is scaled to 255, so 0.5 gives 127.5 and
// rounds to 128. Figures out of range stop at the ends of their fields instead of wrapping.
TEST(SonviraChipMeasurement, RecordsFromPhysicalUnits)
{
    struct Case {
        double metres, widthUs, amplitude;
        uint16_t tof;
        uint8_t width, amp;
    };
    const Case cases[] = {
        {1.2, 320, 0.5, 6997, 20, 128},
        {10.0, 16, 1.0, 58309, 1, 255},
        {0.0, 0, 0.0, 0, 0, 0},
        {0.5145, 24, 0.002, 3000, 2, 1},        // width 1.5 rounds up
        {11.2392, 4080, 0.4, 65535, 255, 102},  // 65534.7 rounds to the top value
        {11.25, 4100, 1.5, 65535, 255, 255},    // saturates; width and amplitude clamp
        {-1.0, -5, -0.1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        sim::ObjectRecord r = SonviraChip::recordFor({c.metres, c.widthUs, c.amplitude});
        EXPECT_EQ(r.timeOfFlightUs, c.tof) << c.metres;
        EXPECT_EQ(r.width, c.width) << c.widthUs;
        EXPECT_EQ(r.amplitude, c.amp) << c.amplitude;
    }
}

TEST(SonviraChipMeasurement, ResultHoldsNearestFirstUpToTheCount)
{
    Link link;
    // The farther object is given first, so the order of the answer can only come from the chip's
    // sorting.
    link.chip.setScene({{2.0, 160, 0.25}, {0.5, 320, 1.0}});
    link.send({0x55, 0x00, 0x03, 0xFC});  // three objects asked, two in the scene
    EXPECT_TRUE(link.chip.measuring());
    link.wait(0.2);
    link.send({0x55, 0x05, 0xFA});
    // Three records of four bytes and the closing byte. The place of the object that is missing is
    // filled with zeros, so the length follows the count asked for and not the scene.
    Bytes answer = link.fillers(13);
    // 0.5 m: 2915.45 us -> 2915 = 0x0B63; 2.0 m: 11661.8 -> 11662 = 0x2D8E.
    Bytes records = {0x0B, 0x63, 20, 255, 0x2D, 0x8E, 10, 64, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(answer.begin(), answer.end() - 1), records);
    EXPECT_EQ(answer.back(), protocol::closingByte(records.data(), records.size()));
    EXPECT_EQ(link.chip.counters().measurementsCompleted, 1u);
    EXPECT_EQ(link.chip.counters().earlyRequests, 0u);
    EXPECT_EQ(link.chip.counters().protocolErrors(), 0u);
}

TEST(SonviraChipMeasurement, CountAboveEightIsClampedAndZeroGivesOnlyTheClosingByte)
{
    Link link;
    link.send({0x55, 0x00, 0x09, 0xF6});
    link.wait(0.2);
    link.send({0x55, 0x05, 0xFA});
    // Eight records of 4 bytes and the closing byte make 33. The reply's size alone would only
    // repeat the number of fillers; repliesSent going to 1 shows that the answer ended exactly
    // there.
    link.fillers(33);
    EXPECT_EQ(link.lastFrame().reply.size(), 33u);
    EXPECT_EQ(link.chip.counters().repliesSent, 1u);

    link.send({0x55, 0x00, 0x00, 0xFF});
    link.wait(0.2);
    link.send({0x55, 0x05, 0xFA});
    // With no records the sum is zero, and its inverse 0xFF is the whole answer.
    EXPECT_EQ(link.fillers(1), Bytes({0xFF}));
    EXPECT_EQ(link.chip.counters().repliesSent, 2u);
}

TEST(SonviraChipMeasurement, EarlyRequestAnswersThePreviousResult)
{
    Link link;
    link.chip.setScene({{1.2}});
    link.send({0x55, 0x00, 0x01, 0xFE});
    link.wait(0.2);
    link.send({0x55, 0x05, 0xFA});
    Bytes first = link.fillers(5);
    EXPECT_EQ(first[0], 0x1B);  // 6997 = 0x1B55
    EXPECT_EQ(first[1], 0x55);

    link.chip.setScene({{3.0}});
    link.send({0x55, 0x00, 0x01, 0xFE});
    // Halfway through the cycle the new result does not exist yet, so the request gets the old
    // one, and the frame is marked early.
    link.wait(SonviraChip::kDefaultCycleSeconds / 2);
    link.send({0x55, 0x05, 0xFA});
    EXPECT_EQ(link.fillers(5), first);
    EXPECT_TRUE(link.lastFrame().earlyRequest);
    EXPECT_EQ(link.chip.counters().earlyRequests, 1u);

    // The early request did not disturb the running cycle: once it ends, the next request gets the
    // new distance and adds nothing to the early count.
    link.wait(SonviraChip::kDefaultCycleSeconds);
    link.send({0x55, 0x05, 0xFA});
    Bytes later = link.fillers(5);
    // High byte first: 2 x 3.0 / 343 = 17492.7 us, rounded to 17493 = 0x4455.
    EXPECT_EQ(later[0] * 256 + later[1], 17493);  // 3.0 m
    EXPECT_EQ(link.chip.counters().earlyRequests, 1u);
}

TEST(SonviraChipMeasurement, EchoDumpArmedAndRecordedForOneCycle)
{
    Link link;
    link.chip.setScene({{1.2, 320, 1.0}});
    link.send({0x55, 0x0A, 0x40, 0x80, 0x35});
    link.wait(10000 / 24e6);
    link.send({0x55, 0x00, 0x01, 0xFE});
    // The dump bit is cleared while the cycle is still running, and the dump is recorded all the
    // same: what counts is the bit at the start of the measurement.
    link.send({0x55, 0x0A, 0x40, 0x00, 0xB5});
    EXPECT_EQ(link.chip.counters().dumpsArmed, 1u);
    EXPECT_EQ(link.chip.counters().dumpsRecorded, 0u);
    link.wait(0.2);
    link.send({0x55, 0x07, 0xF8});  // TEDD
    Bytes dump = link.fillers(SonviraChip::kDumpSamples + 1);
    EXPECT_EQ(link.chip.counters().dumpsRecorded, 1u);
    // Each sample covers 1024 us, so an echo at 6997 us falls in sample 6, and its amplitude of
    // 1.0 reads 255.
    EXPECT_EQ(dump[6997 / 1024], 255);  // the echo's slice of round-trip time
    EXPECT_EQ(dump[0], 0);

    link.send({0x55, 0x00, 0x01, 0xFE});  // a cycle without the dump bit
    link.wait(0.2);
    // No byte is sent after the wait, so the chip has to be told the time for the cycle to end.
    link.chip.advanceTo(link.now);
    EXPECT_EQ(link.chip.counters().dumpsRecorded, 1u);
    EXPECT_EQ(link.chip.counters().measurementsCompleted, 2u);
}

TEST(SonviraChipFaults, HookAltersAndDropsBytesBothWays)
{
    Link link;
    link.chip.setScene({{1.2}});
    int answerByte1Seen = 0;
    // The hook sees each byte before it takes effect and changes it through the reference.
    // Positions count from zero: in a frame to the chip, position 3 of P1BL is the checksum,
    // turned from 0xFE into 0xFF; in an answer, position 1 is the second byte. Because of the
    // short circuit, the counter moves only for that answer byte.
    link.chip.setFaultHook([&](ChipByteEvent &e) {
        if (e.direction == ChipByteEvent::Direction::toChip && e.frameSequence == 0 && e.position == 3) e.value ^= 1;
        // The second answer byte is dropped once: it goes out one filler late.
        if (e.direction == ChipByteEvent::Direction::fromChip && e.position == 1 && answerByte1Seen++ == 0)
            e.drop = true;
    });
    link.send({0x55, 0x00, 0x01, 0xFE});  // checksum corrupted on the way in
    EXPECT_EQ(link.lastFrame().verdict, FrameVerdict::badChecksum);
    EXPECT_EQ(link.chip.counters().measurementsStarted, 0u);

    // The refused frame was number 0, so this one is number 1 and the hook leaves it alone.
    link.send({0x55, 0x00, 0x01, 0xFE});
    link.wait(0.2);
    link.send({0x55, 0x05, 0xFA});
    // Five bytes of answer and one extra filler, since the dropped byte is offered again on the
    // next exchange instead of being lost.
    Bytes answer = link.fillers(6);
    EXPECT_EQ(answer[0], 0x1B);
    EXPECT_EQ(answer[1], link.chip.undrivenByte());  // dropped: not driven, the line's level instead
    EXPECT_EQ(answer[2], 0x55);                      // the answer continues with the dropped byte
    // The log keeps what the line carried, the undriven byte included, and not the answer as first
    // prepared.
    EXPECT_EQ(link.lastFrame().reply, answer);
    EXPECT_EQ(link.chip.counters().bytesAlteredByFault, 1u);
    EXPECT_EQ(link.chip.counters().bytesDroppedByFault, 1u);
    EXPECT_EQ(link.chip.counters().repliesSent, 1u);
}

TEST(SonviraChipFaults, DroppedIncomingByteIsNeverSeen)
{
    Link link;
    link.chip.setFaultHook([](ChipByteEvent &e) {
        if (e.direction == ChipByteEvent::Direction::toChip && e.value == 0xAA) e.drop = true;
    });
    // The dropped byte sits between sync and code. The chip counts four of the five bytes and
    // reads a good SRR frame from them.
    link.send({0x55, 0xAA, 0x09, 0x26, 0xD0});
    EXPECT_EQ(link.lastFrame().verdict, FrameVerdict::ok);
    EXPECT_EQ(link.chip.counters().bytesReceived, 4u);
}

// Without power the chip hears and drives nothing; it comes back from power-up, the registers the
// controller wrote and a measurement in progress lost, and what fell due before the loss stands.
TEST(SonviraChipPower, LossesGlitchesAndJoinedSpans)
{
    Link link;
    link.chip.setScene({{1.2}});
    // The first span has no length, a glitch that still costs the chip its state. The other two
    // overlap and make one loss from 1.0 to 1.4 s.
    link.chip.setPowerLosses({{0.5, 0.5}, {1.0, 1.2}, {1.1, 1.4}});
    link.send({0x55, 0x0A, 0x26, 0x4F, 0x80});  // SRW 0x26 = 0x4F
    link.send({0x55, 0x00, 0x01, 0xFE});        // a measurement: it ends before the glitch
    EXPECT_EQ(link.chip.reg(0x26), 0x4F);

    link.now = 0.6;  // after the glitch
    // One call passes both the end of the measurement and the glitch. They are taken in order of
    // time, so the measurement is counted as completed before the loss empties its result.
    link.chip.advanceTo(link.now);
    EXPECT_TRUE(link.chip.powered());
    EXPECT_EQ(link.chip.counters().powerLosses, 1u);
    EXPECT_EQ(link.chip.counters().measurementsCompleted, 1u) << "due before the loss";
    EXPECT_EQ(link.chip.reg(0x26), 0x0A) << "the register image is back at power-up";
    EXPECT_TRUE(link.chip.result().empty());

    link.now = 0.98;
    link.send({0x55, 0x00, 0x01, 0xFE});  // a measurement the next loss cuts short
    link.now = 1.05;
    EXPECT_EQ(link.send({0x55, 0x05, 0xFA}), Bytes(3, link.chip.undrivenByte()));
    EXPECT_FALSE(link.chip.powered());
    link.now = 1.3;  // the second span joins the first: still without power
    EXPECT_EQ(link.fillers(1), Bytes{link.chip.undrivenByte()});
    // Three request bytes and one filler. Bytes sent without power form no frame.
    EXPECT_EQ(link.chip.counters().bytesUnpowered, 4u);
    EXPECT_EQ(link.chip.counters().measurementsCompleted, 1u) << "the cut measurement never ends";

    link.now = 1.5;
    link.send({0x55, 0x05, 0xFA});
    // Even an empty result answers with one record's worth of zeros, followed by the closing byte
    // for a sum of zero.
    EXPECT_EQ(link.fillers(5), (Bytes{0, 0, 0, 0, 0xFF})) << "powered again: an empty result";
    EXPECT_EQ(link.chip.counters().powerLosses, 2u) << "overlapping spans are one loss";
    // The register write, the two measurement commands and the last request; the request sent at
    // 1.05 s was never heard.
    EXPECT_EQ(link.chip.counters().framesOk, 4u) << "the log and the counters survive";
}

// Power taken and given from outside as the run goes, beside a plan's span.
TEST(SonviraChipPower, UnplugPlugAndGlitchFromOutside)
{
    Link link;
    link.chip.setScene({{1.2}});
    link.chip.setPowerLosses({{2.0, 2.5}});
    link.send({0x55, 0x0A, 0x26, 0x4F, 0x80});  // SRW 0x26 = 0x4F
    link.now = 0.2;
    // glitch, unplug and plug return whether they did anything: the first two need the chip to
    // have power, and plug needs it to be without.
    EXPECT_TRUE(link.chip.glitch(link.now));
    EXPECT_EQ(link.chip.reg(0x26), 0x0A) << "a glitch: the register image back at power-up";
    EXPECT_TRUE(link.chip.powered());
    EXPECT_FALSE(link.chip.plug(link.now)) << "it has power";

    link.now = 0.5;
    EXPECT_TRUE(link.chip.unplug(link.now));
    EXPECT_FALSE(link.chip.unplug(link.now)) << "already unplugged";
    EXPECT_FALSE(link.chip.glitch(link.now)) << "no power to glitch";
    link.now = 1.0;
    EXPECT_EQ(link.send({0x55, 0x05, 0xFA}), Bytes(3, link.chip.undrivenByte())) << "until plugged, for good";
    EXPECT_TRUE(link.chip.plug(link.now));
    link.send({0x55, 0x0A, 0x26, 0x4F, 0x80});
    EXPECT_EQ(link.chip.reg(0x26), 0x4F) << "heard again";
    // The glitch and the unplug; the refused calls add none.
    EXPECT_EQ(link.chip.counters().powerLosses, 2u);

    link.now = 2.2;  // the plan's span still comes; a plug within it ends it
    link.chip.advanceTo(link.now);
    EXPECT_FALSE(link.chip.powered());
    // Plugging cuts the planned span short at 2.2 s, ahead of its end at 2.5 s, and the span has
    // already counted as the third loss.
    EXPECT_TRUE(link.chip.plug(link.now));
    EXPECT_TRUE(link.chip.powered());
    EXPECT_EQ(link.chip.counters().powerLosses, 3u);
}

TEST(SonviraChipLog, BoundedAndResetClearsState)
{
    Link link;
    // When the log is full the oldest frame goes, and numbering carries on: of the frames 0 to 4,
    // the last three stay as 2, 3 and 4.
    link.chip.setFrameLogCapacity(3);
    for (int i = 0; i < 5; ++i) link.send({0x55, 0x00, 0x01, 0xFE});
    ASSERT_EQ(link.chip.frames().size(), 3u);
    EXPECT_EQ(link.chip.frames().front().sequence, 2u);
    EXPECT_EQ(link.chip.frames().back().sequence, 4u);

    link.send({0x55, 0x0A, 0x26, 0x4F, 0x80});
    // Unlike a power loss, a reset also clears the log and the counters. It ends the measurement
    // that the frames above left running.
    link.chip.reset();
    EXPECT_EQ(link.chip.reg(0x26), 0x0A);
    EXPECT_TRUE(link.chip.frames().empty());
    EXPECT_EQ(link.chip.counters().framesOk, 0u);
    EXPECT_FALSE(link.chip.measuring());
    EXPECT_EQ(link.chip.scene().at(0).size(), 1u);  // the scene survives a reset
}

TEST(SonviraChipNames, CodesAndPayloadLengths)
{
    EXPECT_STREQ(protocol::codeName(0), "P1BL");
    EXPECT_STREQ(protocol::codeName(25), "BC_THRBW");
    EXPECT_STREQ(protocol::codeName(26), "?");
    // Indexed by command code. The broadcast codes from 17 on take the same lengths as their
    // addressed counterparts, for example 43 for both 12 and 23. Zero is a valid length, so an
    // unknown code answers -1 instead.
    const int lengths[26] = {1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 2, 0, 43, 0, 7, 0, 32, 1, 1, 1, 1, 1, 2, 43, 7, 32};
    for (int c = 0; c < 26; ++c) EXPECT_EQ(protocol::payloadLength(static_cast<uint8_t>(c)), lengths[c]) << c;
    EXPECT_EQ(protocol::payloadLength(26), -1);
}

}  // namespace
