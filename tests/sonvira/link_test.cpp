// Frame checksum, the paced send and the filler-byte receive.
#include <functional>
#include <string>
#include <vector>

#include "firmware_test.h"
#include "sonvira.h"

namespace {

// One call of calcChecksum. setUp is a function so that the globals are assigned when the test
// runs, not while the case table is built.
struct ChecksumCase {
    const char *name;
    std::function<void()> setUp;  // payload globals as the sender assigns them
    byte cmd;
    byte expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const ChecksumCase &c, std::ostream *out) { *out << c.name; }

class ChecksumTest : public FirmwareTest, public ::testing::WithParamInterface<ChecksumCase> {};

// setUp runs in the test body and must touch no peripheral itself, since the event log has to be
// empty afterwards.
TEST_P(ChecksumTest, MatchesTheWorkedExample)
{
    GetParam().setUp();
    EXPECT_EQ(calcChecksum(GetParam().cmd), GetParam().expected);
    EXPECT_TRUE(rec().events().empty()) << "the checksum touches no peripheral";
}

// For cases that take the globals as they stand: P1BL gives 0xFE only with numObj at 1 and address
// 0.
void nothing() {}
// The lambda copies addr, which is gone by the time the case runs; the global regAddr is written
// at the call.
std::function<void()> reg(byte addr)
{
    return [=] { regAddr = addr; };
}
std::function<void()> reg(byte addr, byte data)
{
    return [=] {
        regAddr = addr;
        regData = data;
    };
}
std::function<void()> address(byte addr)
{
    return [=] { uartAddr = addr; };
}

// The sum of command and payload is inverted: SRW of 64 and 128 gives 10 + 64 + 128 = 0xCA, so
// 0x35. The broadcast code 22 in place of 10 gives 0xD6, so 0x29.
INSTANTIATE_TEST_SUITE_P(
    Frames, ChecksumTest,
    ::testing::Values(
        ChecksumCase{"P1BL_numObj1", nothing, 0, 0xFE}, ChecksumCase{"P1BL_numObj8", [] { numObj = 8; }, 0, 0xF7},
        ChecksumCase{"UMR", nothing, 5, 0xFA}, ChecksumCase{"TNLM", nothing, 4, 0xFB},
        ChecksumCase{"BC_TNLM", nothing, 21, 0xEA}, ChecksumCase{"SRR_0x26", reg(0x26), 9, 0xD0},
        ChecksumCase{"SRR_0x00", reg(0x00), 9, 0xF6}, ChecksumCase{"SRW_64_128", reg(64, 128), 10, 0x35},
        ChecksumCase{"SRW_64_0", reg(64, 0), 10, 0xB5}, ChecksumCase{"BC_RW_64_128", reg(64, 128), 22, 0x29},
        ChecksumCase{"BC_RW_64_0", reg(64, 0), 22, 0xA9}, ChecksumCase{"EEBW_powerUp", nothing, 12, 0x42},
        ChecksumCase{"BC_EEBW_powerUp", nothing, 23, 0x37}, ChecksumCase{"TVGBW_powerUp", nothing, 14, 0x79},
        ChecksumCase{"THRBW_powerUp", nothing, 16, 0x84}),
    [](const auto &info) { return std::string(info.param.name); });

// A sum of 0xFF needs no carry and gives 0x00; one more folds to 0x01 and gives 0xFE. SRW with
// 0xFF twice sums to 0x208, folded to 0x0A.
INSTANTIATE_TEST_SUITE_P(EndAroundCarry, ChecksumTest,
                         ::testing::Values(ChecksumCase{"SRR_0xF7_wrapsTo1", reg(0xF7), 9, 0xFE},
                                           ChecksumCase{"SRR_0xF6_justBelow", reg(0xF6), 9, 0x00},
                                           ChecksumCase{"SRW_FF_FF", reg(0xFF, 0xFF), 10, 0xF5},
                                           ChecksumCase{"SRW_00_00", reg(0x00, 0x00), 10, 0xF5}),
                         [](const auto &info) { return std::string(info.param.name); });

// The address times 32 joins the command byte of addressed codes: 7 x 32 + 5 = 0xE5 gives 0x1A.
// Address 8 would add 256, which drops out of the byte without being carried back, so the bare
// code remains.
INSTANTIATE_TEST_SUITE_P(DeviceAddress, ChecksumTest,
                         ::testing::Values(ChecksumCase{"P1BL_address1", address(1), 0, 0xDE},
                                           ChecksumCase{"BC_P1BL_address1", address(1), 17, 0xED},
                                           ChecksumCase{"THRBW_address1", address(1), 16, 0x64},
                                           ChecksumCase{"BC_THRBW_address1", address(1), 25, 0x7B},
                                           ChecksumCase{"UMR_address7", address(7), 5, 0x1A},
                                           ChecksumCase{"P1BL_address8_wrapsToBareCode", address(8), 0, 0xFE}),
                         [](const auto &info) { return std::string(info.param.name); });

// The low five bits pick the command: 37 & 31 = 5 and 224 & 31 = 0. Codes 26 to 31 match none, and
// an empty sum inverts to 0xFF.
INSTANTIATE_TEST_SUITE_P(
    CodeMasking, ChecksumTest,
    ::testing::Values(ChecksumCase{"code26", nothing, 26, 0xFF}, ChecksumCase{"code27", nothing, 27, 0xFF},
                      ChecksumCase{"code28", nothing, 28, 0xFF}, ChecksumCase{"code29", nothing, 29, 0xFF},
                      ChecksumCase{"code30", nothing, 30, 0xFF}, ChecksumCase{"code31", nothing, 31, 0xFF},
                      ChecksumCase{"code37_isUMR", nothing, 37, 0xFA},
                      ChecksumCase{"code224_isP1BL", nothing, 224, 0xFE}),
    [](const auto &info) { return std::string(info.param.name); });

using ChecksumInputTest = FirmwareTest;

TEST_F(ChecksumInputTest, HoldsTheAddressedCommandByteAndThePayload)
{
    uartAddr = 2;
    calcChecksum(EEBW);
    EXPECT_EQ(ChecksumInput[0], 12 + 64);
    EXPECT_EQ(std::vector<byte>(ChecksumInput + 1, ChecksumInput + 44),
              std::vector<byte>(sonviraEepromImage, sonviraEepromImage + kEepromBlockSize));

    calcChecksum(TVGBW);
    EXPECT_EQ(ChecksumInput[0], 14 + 64);
    // Reads seven bytes from TVGAIN0 on, so the gain globals must lie next to each other in
    // memory.
    EXPECT_EQ(std::vector<byte>(ChecksumInput + 1, ChecksumInput + 8), std::vector<byte>(&TVGAIN0, &TVGAIN0 + 7));
}

// The SRR call leaves known bytes behind, and the call with 26 must not write over them.
TEST_F(ChecksumInputTest, CodesWithoutACommandLeaveItUntouched)
{
    regAddr = 0x26;
    calcChecksum(SRR);
    calcChecksum(26);
    EXPECT_EQ(ChecksumInput[0], 9);
    EXPECT_EQ(ChecksumInput[1], 0x26);
}

using LinkTest = FirmwareTest;

// The clock moves 500 per byte, so 3 x 500 = 1500. Without the last wait, a frame sent right after
// would follow with no gap.
TEST_F(LinkTest, SendPacesEveryByteIncludingTheLast)
{
    const byte frame[3] = {0x55, 0x05, 0xFA};
    spiSendData(frame, 3);
    EXPECT_EQ(rec().steps(), fake::Trace().frame({0x55, 0x05, 0xFA}).steps());
    EXPECT_EQ(rec().now(), 1500u);
}

TEST_F(LinkTest, SendOfNothingWritesAndWaitsNothing)
{
    const byte frame[1] = {0x55};
    spiSendData(frame, 0);
    EXPECT_TRUE(rec().events().empty());
}

// The drain throws away the first four queued reads, so the answer starts at the fifth. The 0x77
// shows that nothing is stored past the three bytes asked for.
TEST_F(LinkTest, ReceiveDrainsFourThenClocksOneFillerPerByte)
{
    misoBuf[3] = 0x77;
    rec().queueSpiReads({0xE0, 0xE1, 0xE2, 0xE3, 0x12, 0x34, 0x56});
    spiMosiIdle(3);
    EXPECT_EQ(rec().steps(), fake::Trace().drain({0xE0, 0xE1, 0xE2, 0xE3}).answer({0x12, 0x34, 0x56}).steps());
    EXPECT_EQ(misoBuf[0], 0x12);
    EXPECT_EQ(misoBuf[1], 0x34);
    EXPECT_EQ(misoBuf[2], 0x56);
    EXPECT_EQ(misoBuf[3], 0x77);
}

TEST_F(LinkTest, ReceiveOfNothingStillDrains)
{
    spiMosiIdle(0);
    EXPECT_EQ(rec().steps(), fake::Trace().drain({0, 0, 0, 0}).steps());
}

// The count is cut to the buffer's size. The drain reads without writing, hence four more reads
// than writes.
TEST_F(LinkTest, ReceiveNeverClocksMoreThanTheBufferHolds)
{
    rec().setIdleRead(0xA5);
    spiMosiIdle(200);
    EXPECT_EQ(rec().count(fake::Op::spiWrite), static_cast<std::size_t>(kMisoBufSize));
    EXPECT_EQ(rec().count(fake::Op::spiRead), static_cast<std::size_t>(kMisoBufSize + 4));
    EXPECT_EQ(misoBuf[kMisoBufSize - 1], 0xA5);
}

}  // namespace
