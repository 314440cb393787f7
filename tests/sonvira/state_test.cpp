// Power-up values of the driver's globals, and their restoration between runs.
#include <vector>

#include "firmware_test.h"
#include "sim/hosted_firmware.h"
#include "sonvira.h"

namespace {

// 20 user bytes, then the 23 settings bytes beginning with 0xAF.
const std::vector<uint8_t> kPowerUpEeprom = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAF, 0xFF,
                                             0xFF, 0x2D, 0x68, 0x36, 0xFC, 0xC0, 0x8C, 0x00, 0x01, 0x12, 0x47,
                                             0xFF, 0x1C, 0x00, 0xEE, 0x7C, 0x0A, 0x00, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kPowerUpThresholdSet = {0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x84, 0x21,
                                                   0x08, 0x42, 0x10, 0x80, 0x80, 0x80, 0x80, 0x80};

std::vector<uint8_t> bytes(const byte *from, int size) { return std::vector<uint8_t>(from, from + size); }

// The expected values are written out here, so a changed initial value in the driver fails. Both
// the fresh start and the restore are held to them.
void expectPowerUp()
{
    // Each of the 26 entries equals its own index, so the last code is 25.
    for (int code = 0; code < 26; code++) EXPECT_EQ(sonviraCommandCodes[code], code);
    EXPECT_EQ(syncByte, 0x55);
    EXPECT_EQ(uartAddr, 0);
    EXPECT_EQ(numObj, 1);
    EXPECT_EQ(regAddr, 0);
    EXPECT_EQ(regData, 0);
    EXPECT_EQ(tempOrNoise, 0);
    EXPECT_EQ(owuShift, 0);
    EXPECT_EQ(bytes(sonviraEepromImage, kEepromBlockSize), kPowerUpEeprom);
    EXPECT_EQ(bytes(&P1_THR_0, 16), kPowerUpThresholdSet);
    EXPECT_EQ(bytes(&P2_THR_0, 16), kPowerUpThresholdSet);
    EXPECT_EQ(bytes(misoBuf, kMisoBufSize), std::vector<uint8_t>(kMisoBufSize, 0));
    EXPECT_EQ(bytes(ChecksumInput, 44), std::vector<uint8_t>(44, 0));
    EXPECT_EQ(bytes(ultraMeasResult, 37), std::vector<uint8_t>(37, 0));
    EXPECT_EQ(distance, 0.0);
}

using StateTest = FirmwareTest;

// The names are places inside the two images, not copies: writing TVGAIN0 changes byte 20 of the
// block that the next EEPROM write sends. INIT_GAIN at 27 follows the seven TVG bytes, and the P2
// thresholds start right after the 16 of P1.
TEST_F(StateTest, NamedRegistersAreTheirBytesOfTheImage)
{
    EXPECT_EQ(&USER_DATA1, &sonviraEepromImage[0]);
    EXPECT_EQ(&USER_DATA20, &sonviraEepromImage[19]);
    EXPECT_EQ(&TVGAIN0, &sonviraEepromImage[20]);
    EXPECT_EQ(&INIT_GAIN, &sonviraEepromImage[27]);
    EXPECT_EQ(&P2_GAIN_CTRL, &sonviraEepromImage[42]);
    EXPECT_EQ(&P1_THR_15, &sonviraThresholdImage[15]);
    EXPECT_EQ(&P2_THR_0, &sonviraThresholdImage[16]);
    EXPECT_EQ(BC_THRBW, 25);
    EXPECT_EQ(TVGAIN0, 0xAF);
    EXPECT_EQ(CURR_LIM_P1, 0x47);
    EXPECT_EQ(DECPL_TEMP, 0x0A);
}

// Other tests change the same globals, so this holds only if they are reset between tests.
TEST_F(StateTest, StartsFromPowerUpValues) { expectPowerUp(); }

TEST_F(StateTest, RestoreUndoesEveryOperationAndDirectWrite)
{
    uartAddr = 3;
    distance = 1.5;
    // Non-zero replies make the readout leave 0x5A in ultraMeasResult, so the zeros expected at
    // the end can only come from the restore.
    rec().queueSpiReads(std::vector<uint8_t>(40, 0x5A));
    initThresholds(3);
    defaultSonvira(2);
    initTVG(1, 1);
    ultrasonicCmd(0, 8);
    pullUltrasonicMeasResult();
    registerRead(0x26);
    spiMosiIdle(131);
    restoreFirmwareStatics();
    expectPowerUp();
}

}  // namespace
