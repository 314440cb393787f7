// Single-register write and read.
#include <vector>

#include "firmware_test.h"
#include "sonvira.h"

namespace {

using fake::Trace;
using RegisterTest = FirmwareTest;

// One frame out, then the wait; nothing is read back to confirm the value.
TEST_F(RegisterTest, WriteSendsAddressAndValueThenWaits)
{
    registerWrite(0x40, 0x80);
    EXPECT_EQ(rec().steps(), Trace().frame({0x55, 0x0A, 0x40, 0x80, 0x35}).wait(kRegisterWaitCycles).steps());
    EXPECT_EQ(regAddr, 0x40);
    EXPECT_EQ(regData, 0x80);
    EXPECT_EQ(rec().count(fake::Op::spiRead), 0u);

    rec().clear();
    registerWrite(0x26, 0x00);
    EXPECT_EQ(rec().spiWrites(), (std::vector<uint8_t>{0x55, 0x0A, 0x26, 0x00, 0xCF}));
}

// After the request and the wait, four stale bytes are discarded and three are clocked into
// misoBuf; the result is the middle one, misoBuf[1] = 0x34.
TEST_F(RegisterTest, ReadWaitsThenClocksThreeBytesAndReturnsTheSecond)
{
    // A marker: reading updates regAddr and returns the value but leaves regData alone.
    regData = 0x77;
    rec().queueSpiReads({0xE0, 0xE1, 0xE2, 0xE3, 0x12, 0x34, 0x56});
    EXPECT_EQ(registerRead(0x26), 0x34);
    EXPECT_EQ(rec().steps(), Trace()
                                 .frame({0x55, 0x09, 0x26, 0xD0})
                                 .wait(kRegisterWaitCycles)
                                 .drain({0xE0, 0xE1, 0xE2, 0xE3})
                                 .answer({0x12, 0x34, 0x56})
                                 .steps());
    EXPECT_EQ(std::vector<byte>(misoBuf, misoBuf + 3), (std::vector<byte>{0x12, 0x34, 0x56}));
    EXPECT_EQ(regAddr, 0x26);
    EXPECT_EQ(regData, 0x77);
}

TEST_F(RegisterTest, ReadOfAddressZero)
{
    registerRead(0x00);
    const std::vector<uint8_t> sent = rec().spiWrites();
    EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 4), (std::vector<uint8_t>{0x55, 0x09, 0x00, 0xF6}));
}

// Address 1 adds 0x20 to the sum, so 0xCA becomes 0xEA and the checksum 0x15, where address 0
// gives 0x35. The command byte sent stays 0x0A.
TEST_F(RegisterTest, AddressGoesIntoTheSumButNotTheFrame)
{
    uartAddr = 1;
    registerWrite(0x40, 0x80);
    EXPECT_EQ(rec().spiWrites(), (std::vector<uint8_t>{0x55, 0x0A, 0x40, 0x80, 0x15}));
}

}  // namespace
