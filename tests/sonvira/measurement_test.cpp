// Burst-and-listen frames, the result readout, the interpretation of object records and the
// echo data dump.
#include <string>
#include <vector>

#include "firmware_test.h"
#include "sonvira.h"

namespace {

using fake::Trace;

// Stale bytes queued ahead of the reply. They differ from the reply values used here, so a readout
// that skipped the drain would put 0xD0 at index 1 of ultraMeasResult.
const std::initializer_list<uint8_t> kDrain = {0xD0, 0xD1, 0xD2, 0xD3};

// Bytes 0x40, 0x41, ... as the reply of `count` bytes.
std::vector<uint8_t> reply(int count, uint8_t first = 0x40)
{
    std::vector<uint8_t> out;
    for (int i = 0; i < count; i++) out.push_back(static_cast<uint8_t>(first + i));
    return out;
}

struct SelectorCase {
    byte cmd;
    std::vector<uint8_t> frame;  // empty: nothing is sent
};

void PrintTo(const SelectorCase &c, std::ostream *out) { *out << "cmd " << int(c.cmd); }

class UltrasonicCmdSelector : public FirmwareTest, public ::testing::WithParamInterface<SelectorCase> {};

// An empty frame adds no step to the Trace, so one comparison covers both the selectors that send
// and those that are ignored.
TEST_P(UltrasonicCmdSelector, SendsTheFrameOfItsCommandOrNothing)
{
    numObj = 5;
    ultrasonicCmd(GetParam().cmd, 1);
    EXPECT_EQ(rec().steps(), Trace().frame(GetParam().frame).steps());
    EXPECT_EQ(numObj, 1) << "the count is taken for every selector";
}

// The last byte is the inverted sum of the bytes after 0x55: for selector 17, 0x11 + 0x01 = 0x12,
// inverted 0xED. Selectors 0 to 3 and 17 to 20 send; 4, 16 and 21 probe the edges of these two
// ranges.
INSTANTIATE_TEST_SUITE_P(
    Table, UltrasonicCmdSelector,
    ::testing::Values(SelectorCase{0, {0x55, 0x00, 0x01, 0xFE}}, SelectorCase{1, {0x55, 0x01, 0x01, 0xFD}},
                      SelectorCase{2, {0x55, 0x02, 0x01, 0xFC}}, SelectorCase{3, {0x55, 0x03, 0x01, 0xFB}},
                      SelectorCase{17, {0x55, 0x11, 0x01, 0xED}}, SelectorCase{18, {0x55, 0x12, 0x01, 0xEC}},
                      SelectorCase{19, {0x55, 0x13, 0x01, 0xEB}}, SelectorCase{20, {0x55, 0x14, 0x01, 0xEA}},
                      SelectorCase{4, {}}, SelectorCase{5, {}}, SelectorCase{16, {}}, SelectorCase{21, {}},
                      SelectorCase{255, {}}));

using MeasurementTest = FirmwareTest;

// numObj links the two calls: ultrasonicCmd stores the count and the readout clocks 4 * count + 1
// fillers, four bytes per object and a closing one.
TEST_F(MeasurementTest, OneObjectPassPutsCommandThenRequestAndFiveFillersOnTheLink)
{
    ultraMeasResult[6] = 0x99;
    rec().queueSpiReads(kDrain);
    rec().queueSpiReads({0x10, 0x11, 0x12, 0x13, 0x14});
    ultrasonicCmd(0, 1);
    // Four bytes at 500 clock units each; the command adds no wait for the measurement.
    EXPECT_EQ(rec().now(), 2000u);
    pullUltrasonicMeasResult();

    EXPECT_EQ(rec().steps(), Trace()
                                 .frame({0x55, 0x00, 0x01, 0xFE})
                                 .frame({0x55, 0x05, 0xFA})
                                 .drain(kDrain)
                                 .answer({0x10, 0x11, 0x12, 0x13, 0x14})
                                 .steps());
    // Three request bytes and five fillers make 8 * 500 = 4000; emptying the receive side takes no
    // time.
    EXPECT_EQ(rec().now(), 2000u + 4000u);
    EXPECT_EQ(std::vector<byte>(ultraMeasResult, ultraMeasResult + 7),
              (std::vector<byte>{0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x99}))
        << "index 0 untouched, exactly the five reply bytes copied";
}

TEST_F(MeasurementTest, EightObjectsClockThirtyThreeFillers)
{
    ultrasonicCmd(0, 8);
    EXPECT_EQ(rec().spiWrites(), (std::vector<uint8_t>{0x55, 0x00, 0x08, 0xF7}));
    EXPECT_EQ(numObj, 8);
    rec().clear();
    rec().queueSpiReads(kDrain);
    rec().queueSpiReads(reply(33));
    pullUltrasonicMeasResult();
    EXPECT_EQ(rec().steps(), Trace().frame({0x55, 0x05, 0xFA}).drain(kDrain).answer(reply(33)).steps());
    // clear() has put the clock back to zero, so this is the readout alone: (3 + 33) * 500.
    EXPECT_EQ(rec().now(), 18000u);
    EXPECT_EQ(std::vector<byte>(ultraMeasResult + 1, ultraMeasResult + 34), reply(33));
    EXPECT_EQ(ultraMeasResult[34], 0);
}

TEST_F(MeasurementTest, IgnoredSelectorStillSetsTheCountOfTheReadout)
{
    ultrasonicCmd(5, 3);
    EXPECT_TRUE(rec().events().empty()) << "no frame and no wait";
    pullUltrasonicMeasResult();
    EXPECT_EQ(rec().count(fake::Op::spiWrite), 3u + 13u);
}

// A readout clears nothing behind the bytes it copies. With a count of 2 it fills 1 to 9, so
// object 2, at 9 to 12, then mixes the new closing byte with three older bytes. Read no object at
// or beyond the latest count.
TEST_F(MeasurementTest, ShorterReadoutLeavesTheTailOfTheLongerOne)
{
    ultrasonicCmd(0, 8);
    rec().queueSpiReads(kDrain);
    rec().queueSpiReads(reply(33, 0x80));
    pullUltrasonicMeasResult();
    ultrasonicCmd(0, 2);
    rec().queueSpiReads(kDrain);
    rec().queueSpiReads(reply(9, 0x10));
    pullUltrasonicMeasResult();

    EXPECT_EQ(std::vector<byte>(ultraMeasResult + 1, ultraMeasResult + 10), reply(9, 0x10));
    const std::vector<uint8_t> older = reply(33, 0x80);
    EXPECT_EQ(std::vector<byte>(ultraMeasResult + 10, ultraMeasResult + 34),
              std::vector<byte>(older.begin() + 9, older.end()));
}

TEST_F(MeasurementTest, CountAboveEightIsClampedInFrameStateAndReadout)
{
    for (byte count : {9, 10, 64, 255}) {
        SCOPED_TRACE(int(count));
        restart();
        ultraMeasResult[34] = 0xC3;
        ultrasonicCmd(17, count);
        EXPECT_EQ(rec().spiWrites(), (std::vector<uint8_t>{0x55, 0x11, 0x08, 0xE6}));
        EXPECT_EQ(numObj, 8);
        rec().clear();
        rec().setIdleRead(0x5C);
        pullUltrasonicMeasResult();
        EXPECT_EQ(rec().count(fake::Op::spiWrite), 3u + 33u);
        EXPECT_EQ(ultraMeasResult[33], 0x5C);
        EXPECT_EQ(ultraMeasResult[34], 0xC3) << "nothing past the eighth record's closing byte";
    }
}

// The readout applies its own limit and does not rely on the clamp in ultrasonicCmd; a count of 40
// taken as it is would mean 161 bytes.
TEST_F(MeasurementTest, ReadoutNeverCopiesMoreThanEightRecordsWhateverNumObjHolds)
{
    numObj = 40;  // only ultrasonicCmd assigns it in the firmware, and it clamps
    ultraMeasResult[34] = 0xC3;
    pullUltrasonicMeasResult();
    EXPECT_EQ(rec().count(fake::Op::spiWrite), 3u + 33u);
    EXPECT_EQ(ultraMeasResult[34], 0xC3);
}

// With no objects, the closing byte lands at index 1, where the high time byte of object 0 is
// otherwise found.
TEST_F(MeasurementTest, CountZeroIsSentAndReadsTheClosingByteOnly)
{
    ultrasonicCmd(0, 0);
    EXPECT_EQ(rec().spiWrites(), (std::vector<uint8_t>{0x55, 0x00, 0x00, 0xFF}));
    EXPECT_EQ(numObj, 0);
    rec().clear();
    rec().queueSpiReads(kDrain);
    rec().queueSpiReads({0x3E});
    pullUltrasonicMeasResult();
    EXPECT_EQ(rec().steps(), Trace().frame({0x55, 0x05, 0xFA}).drain(kDrain).answer({0x3E}).steps());
    EXPECT_EQ(ultraMeasResult[1], 0x3E);
    EXPECT_EQ(ultraMeasResult[2], 0x00);
}

// Time of flight in microseconds and the distance in metres it gives.
struct DistanceCase {
    uint16_t timeOfFlight;
    double metres;
};

void PrintTo(const DistanceCase &c, std::ostream *out) { *out << c.timeOfFlight << " us"; }

class DistanceTest : public FirmwareTest, public ::testing::WithParamInterface<DistanceCase> {};

// The halving is an integer division, so 3001 and 3000 both give 1500; this is multiplied by
// 0.000001 and then by 343. The exact comparison pins the order of the roundings, which is why
// merging the two factors fails for 60.
TEST_P(DistanceTest, HalvesThenScalesInTwoRoundedSteps)
{
    // High byte first: 3000 is 0x0BB8, so index 1 gets 0x0B and index 2 gets 0xB8.
    ultraMeasResult[1] = static_cast<byte>(GetParam().timeOfFlight >> 8);
    ultraMeasResult[2] = static_cast<byte>(GetParam().timeOfFlight);
    EXPECT_EQ(printUltrasonicMeasResult(0), GetParam().metres);  // bit for bit
}

INSTANTIATE_TEST_SUITE_P(WorkedExamples, DistanceTest,
                         ::testing::Values(DistanceCase{3000, 0.5145}, DistanceCase{3001, 0.5145},
                                           DistanceCase{
                                               60, 0.010289999999999999},  // one factor of 0.000343 would give 0.01029
                                           DistanceCase{0, 0.0}, DistanceCase{1, 0.0}, DistanceCase{2, 0.000343},
                                           DistanceCase{6997, 1.199814}, DistanceCase{6998, 1.200157},
                                           DistanceCase{58310, 10.000165}, DistanceCase{65535, 11.239080999999999}));

// Selector umr takes object umr / 3 and field umr % 3, in the order time, width, amplitude; 24 and
// above give 0.
TEST_F(MeasurementTest, SelectorsPickObjectAndField)
{
    // The 37 values are distinct, so a wrong index changes the result. For selector 0, indices 1
    // and 2 hold 10 and 17: 10 * 256 + 17 = 2577, halved 1288, times 0.000343 = 0.441784. Selector
    // 1 takes index 3: 24 * 16 = 384.
    for (int i = 0; i < 37; i++) ultraMeasResult[i] = static_cast<byte>(7 * i + 3);
    struct {
        byte umr;
        double value;
    } const cases[] = {
        {0, 0.44178399999999995},
        {1, 384.0},
        {2, 31.0},  // object 0: indices 1 to 4
        {3, 1.6758979999999999},
        {4, 832.0},
        {5, 59.0},  // object 1: indices 5 to 8
        {21, 9.080582},
        {22, 3520.0},
        {23, 227.0},  // object 7: indices 29 to 32
        {24, 0.0},
        {100, 0.0},
        {255, 0.0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(printUltrasonicMeasResult(c.umr), c.value) << "umr " << int(c.umr);
    }
    EXPECT_TRUE(rec().events().empty());
}

TEST_F(MeasurementTest, WidthAndAmplitudeSpanTheirRanges)
{
    ultraMeasResult[3] = 0xFF;
    ultraMeasResult[4] = 0xFF;
    EXPECT_EQ(printUltrasonicMeasResult(1), 4080.0);
    EXPECT_EQ(printUltrasonicMeasResult(2), 255.0);
}

struct DumpCase {
    byte preset;
    std::vector<uint8_t> on, burst, off;  // burst empty: no measurement cycle
};

void PrintTo(const DumpCase &c, std::ostream *out) { *out << "preset " << int(c.preset); }

class EchoDataDumpTest : public FirmwareTest, public ::testing::WithParamInterface<DumpCase> {};

// The burst must fall between the on and off frames. Only the on frame is followed by a wait; the
// burst and the off frame come back to back.
TEST_P(EchoDataDumpTest, SwitchesTheDumpOnAroundOneCycle)
{
    numObj = 4;
    runEchoDataDump(GetParam().preset);
    EXPECT_EQ(
        rec().steps(),
        Trace().frame(GetParam().on).wait(kEchoDumpWaitCycles).frame(GetParam().burst).frame(GetParam().off).steps());
    EXPECT_EQ(regAddr, 0x40);
    EXPECT_EQ(regData, 0x00);
    EXPECT_EQ(numObj, 1);
}

// The two pairs differ in the command byte, 0x0A for the presets tested up to 16 and 0x16 for
// those from 17 on, so their checksums lie 0x0C apart.
const std::vector<uint8_t> kSrwOn = {0x55, 0x0A, 0x40, 0x80, 0x35}, kSrwOff = {0x55, 0x0A, 0x40, 0x00, 0xB5};
const std::vector<uint8_t> kBcOn = {0x55, 0x16, 0x40, 0x80, 0x29}, kBcOff = {0x55, 0x16, 0x40, 0x00, 0xA9};

INSTANTIATE_TEST_SUITE_P(Presets, EchoDataDumpTest,
                         ::testing::Values(DumpCase{0, kSrwOn, {0x55, 0x00, 0x01, 0xFE}, kSrwOff},
                                           DumpCase{3, kSrwOn, {0x55, 0x03, 0x01, 0xFB}, kSrwOff},
                                           DumpCase{17, kBcOn, {0x55, 0x11, 0x01, 0xED}, kBcOff},
                                           DumpCase{20, kBcOn, {0x55, 0x14, 0x01, 0xEA}, kBcOff},
                                           DumpCase{16, kSrwOn, {}, kSrwOff}, DumpCase{5, kSrwOn, {}, kSrwOff},
                                           DumpCase{21, kBcOn, {}, kBcOff}));

}  // namespace
