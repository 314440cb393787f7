// The firmware's main, unchanged: start-up order, one pass of the loop and the line it reports.
#include <vector>

#include "firmware_test.h"
#include "sim/hosted_firmware.h"
#include "sonvira.h"

namespace {

using fake::Trace;

const std::vector<uint8_t> kThresholdPreset1Frame = {
    0x55, 0x10, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x84, 0x21, 0x08, 0x42, 0x10, 0x80, 0x80, 0x80, 0x80, 0x00,
    0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x84, 0x21, 0x08, 0x42, 0x10, 0x80, 0x80, 0x80, 0x80, 0x00, 0x85};
const std::vector<uint8_t> kTransducerPreset0Frame = {
    0x55, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x71, 0xC7, 0x1C, 0x70, 0x5C, 0x8F, 0x00,
    0x10, 0x12, 0x5C, 0x7F, 0x8C, 0x00, 0xEE, 0x7C, 0x0A, 0x00, 0x00, 0x08, 0x00, 0x3A};
const std::initializer_list<uint8_t> kDrain = {0xD0, 0xD1, 0xD2, 0xD3};

// The distance line for a number field.
Trace line(const std::string &field)
{
    const std::string label = "\r\n P1 Obj1 Distance (m): ";
    std::vector<uint8_t> bytes(label.begin(), label.end());
    bytes.resize(30, 0x00);
    bytes.insert(bytes.end(), field.begin(), field.end());
    Trace trace;
    for (uint8_t b : bytes) trace.then(fake::uartWrite(b)).wait(kCharGapCycles);
    return trace;
}

class MainTest : public FirmwareTest {
protected:
    // Runs main until the recorder has seen `uartBytes` UART writes and the wait after the last.
    void runUntilUartBytes(std::size_t uartBytes)
    {
        rec().stopWhen([uartBytes](const fake::Recorder &r) {
            return r.count(fake::Op::uartWrite) == uartBytes && r.events().back().step.op == fake::Op::delay;
        });
        EXPECT_THROW(ranvale_main(), fake::Stopped);
    }
};

TEST_F(MainTest, ConfiguresThenLoadsPresetsThenMeasuresAndReportsOnePass)
{
    rec().queueSpiReads(kDrain);
    rec().queueSpiReads({0x0B, 0xB8, 0x20, 0x80, 0x5E});  // 3000 us round trip
    runUntilUartBytes(37);

    Trace expected;
    expected.then(fake::boardInit())
        .frame(kThresholdPreset1Frame)
        .wait(kBlockWriteWaitCycles)
        .frame(kTransducerPreset0Frame)
        .wait(kEepromWriteWaitCycles)
        .frame({0x55, 0x00, 0x01, 0xFE})
        .wait(kMeasuringWaitCycles)
        .frame({0x55, 0x05, 0xFA})
        .drain(kDrain)
        .answer({0x0B, 0xB8, 0x20, 0x80, 0x5E});
    const Trace report = line("0.51449");
    for (const fake::Step &step : report.steps()) expected.then(step);
    EXPECT_EQ(rec().steps(), expected.steps());
    EXPECT_EQ(distance, 0.5145);
    EXPECT_EQ(numObj, 1);
}

TEST_F(MainTest, DistanceIsZeroUntilTheFirstPassStoresOne)
{
    EXPECT_EQ(distance, 0.0);
    rec().queueSpiReads(kDrain);
    rec().queueSpiReads({0x1B, 0x55, 0, 0, 0});  // 6997 us
    // Stop at the first byte of the line: the value is stored before the report begins.
    rec().stopWhen([](const fake::Recorder &r) { return r.count(fake::Op::uartWrite) == 1; });
    EXPECT_THROW(ranvale_main(), fake::Stopped);
    EXPECT_EQ(distance, 1.199814);
}

TEST_F(MainTest, AnAllZeroReplyIsReportedAndTheLoopGoesOn)
{
    rec().setIdleRead(0x00);
    runUntilUartBytes(2 * 37);
    EXPECT_EQ(distance, 0.0);
    const std::vector<uint8_t> sent = rec().uartWrites();
    EXPECT_EQ(std::string(sent.begin() + 30, sent.begin() + 37), "0.00000");
    EXPECT_EQ(std::string(sent.begin() + 67, sent.end()), "0.00000");
    // The second pass starts with the burst-and-listen frame right after the first line.
    EXPECT_EQ(rec().count(fake::Op::boardInit), 1u);
    EXPECT_EQ(rec().spiWrites().size(), 35u + 46u + 2 * (4u + 3u + 5u));
}

TEST_F(MainTest, OnePassLastsAboutFortyOneMillionCycles)
{
    runUntilUartBytes(37);
    const uint64_t setUp = 35 * kByteGapCycles + kBlockWriteWaitCycles + 46 * kByteGapCycles + kEepromWriteWaitCycles;
    EXPECT_EQ(rec().now() - setUp, 4u * kByteGapCycles + kMeasuringWaitCycles + 3 * kByteGapCycles +
                                       5 * kByteGapCycles + 37u * kCharGapCycles);
}

}  // namespace
