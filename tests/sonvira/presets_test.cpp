// Transducer, threshold and time-varying gain presets: what is stored and the bulk-write frames.
#include <sstream>
#include <string>
#include <vector>

#include "firmware_test.h"
#include "sonvira.h"

namespace {

using fake::Trace;

std::vector<uint8_t> hex(const std::string &text)
{
    std::istringstream in(text);
    std::vector<uint8_t> out;
    // An unsigned takes a whole token; extraction into a uint8_t would take single characters.
    unsigned b;
    while (in >> std::hex >> b) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// Parentheses pick the count-and-value constructor; braces would make a list of the two values.
std::vector<uint8_t> repeat(uint8_t b, int n) { return std::vector<uint8_t>(n, b); }

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::vector<uint8_t> image(const byte *from, int size) { return std::vector<uint8_t>(from, from + size); }

// ---- Transducer presets ----

struct TransducerCase {
    byte xdcr;
    std::vector<uint8_t> userData;  // USER_DATA1..20
    std::string settings;           // TVGAIN0..P2_GAIN_CTRL
    // Inverted sum of the command 0x0C and the 43 block bytes, 20 from userData and 23 from
    // settings, with carries added back in.
    uint8_t checksum;
};

void PrintTo(const TransducerCase &c, std::ostream *out) { *out << "xdcr " << int(c.xdcr); }

std::vector<uint8_t> preset3UserData()
{
    std::vector<uint8_t> out(20, 0x00);
    out[0] = 0x02;
    out[9] = 0x01;
    return out;
}

const std::string kPowerUpSettings = "AF FF FF 2D 68 36 FC C0 8C 00 01 12 47 FF 1C 00 EE 7C 0A 00 00 00 00";

class TransducerPresetTest : public FirmwareTest, public ::testing::WithParamInterface<TransducerCase> {};

// A preset call does two things: it overwrites all 43 bytes of the image, then sends that image
// and waits. The thresholds are compared as well, because the call must leave the other image
// alone.
TEST_P(TransducerPresetTest, StoresTheWholeBlockAndSendsIt)
{
    const TransducerCase &c = GetParam();
    const std::vector<uint8_t> block = cat({c.userData, hex(c.settings)});
    // Dirty the image first: a preset leaves no byte of the block as it was.
    for (int i = 0; i < kEepromBlockSize; i++) sonviraEepromImage[i] = 0x5A;
    const std::vector<uint8_t> thresholds = image(sonviraThresholdImage, kThresholdBlockSize);

    defaultSonvira(c.xdcr);

    EXPECT_EQ(image(sonviraEepromImage, kEepromBlockSize), block);
    EXPECT_EQ(rec().steps(),
              Trace().frame(cat({{0x55, 0x0C}, block, {c.checksum}})).wait(kEepromWriteWaitCycles).steps());
    // 46 bytes at 500 are 23000; the rest, 1200000, is the wait after the write.
    EXPECT_EQ(rec().now(), 1223000u);
    EXPECT_EQ(image(sonviraThresholdImage, kThresholdBlockSize), thresholds);
}

// Presets 1 and 5 differ in three bytes: 08 against 02 and two 09 against 00. The sum falls by 6 +
// 18 = 24, so the inverted byte rises from 0x10 to 0x28. Number 4 is absent from the table because
// it has no preset.
INSTANTIATE_TEST_SUITE_P(
    Presets, TransducerPresetTest,
    ::testing::Values(
        TransducerCase{0, repeat(0, 20), "00 00 00 71 C7 1C 70 5C 8F 00 10 12 5C 7F 8C 00 EE 7C 0A 00 00 08 00", 0x3A},
        TransducerCase{1, repeat(0, 20), "AA AA AA 51 45 14 50 54 32 A0 08 10 40 40 19 33 FE 7C 4F 00 00 09 09", 0x10},
        TransducerCase{2, repeat(0, 20), "9D EE EF 2D B9 EF DC 03 32 80 08 12 72 32 09 33 EE 7C 8F 00 00 09 29", 0xE5},
        TransducerCase{3, preset3UserData(), "22 22 22 10 A5 20 C1 40 11 20 04 12 5C 7F 19 00 EE 7C 0A 00 00 0A 09",
                       0xED},
        TransducerCase{5, repeat(0, 20), "AA AA AA 51 45 14 50 54 32 A0 02 10 40 40 19 33 FE 7C 4F 00 00 00 00",
                       0x28}));

using TransducerResendTest = FirmwareTest;

// Such a number skips the storing and still sends, which makes it the means to send an image
// edited byte by byte.
TEST_F(TransducerResendTest, NumbersWithoutAPresetSendTheImageAsItStands)
{
    // The sum runs to 0x8B5; its carry is added back, 0xB5 + 0x08 = 0xBD, and inverting gives
    // 0x42.
    const std::vector<uint8_t> powerUpFrame = cat({{0x55, 0x0C}, repeat(0, 20), hex(kPowerUpSettings), {0x42}});
    for (byte xdcr : {4, 6, 255}) {
        SCOPED_TRACE(int(xdcr));
        rec().clear();
        defaultSonvira(xdcr);
        EXPECT_EQ(rec().spiWrites(), powerUpFrame);
        EXPECT_EQ(image(sonviraEepromImage, kEepromBlockSize), cat({repeat(0, 20), hex(kPowerUpSettings)}));
    }
}

TEST_F(TransducerResendTest, PresetThenResendGivesTheSameFrameTwice)
{
    defaultSonvira(0);
    const std::vector<uint8_t> first = rec().spiWrites();
    rec().clear();
    defaultSonvira(4);
    EXPECT_EQ(rec().spiWrites(), first);
    rec().clear();
    defaultSonvira(0);
    EXPECT_EQ(rec().spiWrites(), first);
}

TEST_F(TransducerResendTest, ResendCarriesAChangedByteAndAPresetOverwritesIt)
{
    TVGAIN3 = 0x82;
    defaultSonvira(4);
    // Two bytes, 0x55 and 0x0C, precede the block, and TVGAIN3 is byte 23 of it.
    EXPECT_EQ(rec().spiWrites()[2 + 23], 0x82);
    defaultSonvira(1);
    EXPECT_EQ(TVGAIN3, 0x51);
}

// ---- Threshold presets ----

struct ThresholdCase {
    byte thr;
    std::string p1, p2;
    uint8_t checksum;
};

void PrintTo(const ThresholdCase &c, std::ostream *out) { *out << "thr " << int(c.thr); }

class ThresholdPresetTest : public FirmwareTest, public ::testing::WithParamInterface<ThresholdCase> {};

// The first 16 data bytes are the P1 set, the next 16 the P2 set, and they go out in one frame.
// The EEPROM image must stay as it was.
TEST_P(ThresholdPresetTest, StoresBothSetsAndSendsThem)
{
    const ThresholdCase &c = GetParam();
    const std::vector<uint8_t> block = cat({hex(c.p1), hex(c.p2)});
    const std::vector<uint8_t> eeprom = image(sonviraEepromImage, kEepromBlockSize);

    initThresholds(c.thr);

    EXPECT_EQ(image(sonviraThresholdImage, kThresholdBlockSize), block);
    EXPECT_EQ(rec().steps(),
              Trace().frame(cat({{0x55, 0x10}, block, {c.checksum}})).wait(kBlockWriteWaitCycles).steps());
    EXPECT_EQ(rec().now(), 2417500u);
    EXPECT_EQ(image(sonviraEepromImage, kEepromBlockSize), eeprom);
}

const std::string kThr0 = "88 88 88 88 88 88 42 10 84 21 08 40 40 40 40 00";
const std::string kThr1 = "88 88 88 88 88 88 84 21 08 42 10 80 80 80 80 00";
const std::string kThr2 = "88 88 88 88 88 88 C6 31 8C 63 18 C0 C0 C0 C0 00";
// Differs from kThr1 in the last byte alone, 80 against 00. Over two sets that adds 0x100, which
// the carry turns into 1, so the checksums are 0x84 and 0x85.
const std::string kPowerUpThr = "88 88 88 88 88 88 84 21 08 42 10 80 80 80 80 80";

// Preset 3 is the one whose two sets differ, in their first byte: 00 for P1 and 11 for P2.
INSTANTIATE_TEST_SUITE_P(Presets, ThresholdPresetTest,
                         ::testing::Values(ThresholdCase{0, kThr0, kThr0, 0x87}, ThresholdCase{1, kThr1, kThr1, 0x85},
                                           ThresholdCase{2, kThr2, kThr2, 0x83},
                                           ThresholdCase{3, "00 11 11 11 11 11 C9 8C 63 18 C6 30 30 30 30 00",
                                                         "11 11 11 11 11 11 C9 8C 63 18 C6 30 30 30 30 00", 0x81}));

// The same test fits numbers without a preset, since the block it expects is then the power-up
// content.
INSTANTIATE_TEST_SUITE_P(NoPreset, ThresholdPresetTest,
                         ::testing::Values(ThresholdCase{4, kPowerUpThr, kPowerUpThr, 0x84},
                                           ThresholdCase{255, kPowerUpThr, kPowerUpThr, 0x84}));

using ThresholdRepeatTest = FirmwareTest;

TEST_F(ThresholdRepeatTest, PresetThreeAfterZeroLeavesNothingOfZero)
{
    initThresholds(0);
    initThresholds(3);
    rec().clear();
    initThresholds(3);
    // Index 2 is byte 0 of P1, where preset 0 had put 0x88, and index 18 is byte 0 of P2, after
    // two header bytes and 16 of P1.
    const std::vector<uint8_t> again = rec().spiWrites();
    EXPECT_EQ(again[2], 0x00);
    EXPECT_EQ(again[18], 0x11);
    EXPECT_EQ(again.back(), 0x81);
}

// ---- Gain range and time-varying gain ----

using TvgTest = FirmwareTest;

// The range write has no wait of its own: the block frame follows at once and the wait comes after
// both.
TEST_F(TvgTest, RangeWriteThenTvgBlockThenOneLongWait)
{
    const std::vector<uint8_t> before = image(sonviraEepromImage, kEepromBlockSize);
    initTVG(0, 0);
    // Checksum of the block frame: 0x0E and the seven bytes add up to 0x23B; 0x3B + 0x02 = 0x3D,
    // inverted 0xC2.
    EXPECT_EQ(rec().steps(), Trace()
                                 .frame({0x55, 0x0A, 0x26, 0xCF, 0x00})
                                 .frame(hex("55 0E 88 88 88 41 04 10 40 C2"))
                                 .wait(kBlockWriteWaitCycles)
                                 .steps());
    EXPECT_EQ(rec().now(), 2407500u);
    EXPECT_EQ(regAddr, 38);
    EXPECT_EQ(regData, 0xCF);
    // Only the TVG block of the EEPROM image changes.
    std::vector<uint8_t> expected = before;
    const std::vector<uint8_t> tvg = hex("88 88 88 41 04 10 40");
    std::copy(tvg.begin(), tvg.end(), expected.begin() + kTvgBlockOffset);
    EXPECT_EQ(image(sonviraEepromImage, kEepromBlockSize), expected);
}

// agr sets the top two bits, going down from 0xC0 to 0x00 for 0 to 3, over a constant 0x0F; the
// larger numbers tested act like 2. With agr 1, 0x0A + 0x26 + 0x8F = 0xBF, inverted 0x40.
TEST_F(TvgTest, GainRangeByteAndItsChecksum)
{
    struct {
        byte agr;
        uint8_t range, checksum;
    } const cases[] = {{0, 0xCF, 0x00}, {1, 0x8F, 0x40}, {2, 0x4F, 0x80},  {3, 0x0F, 0xC0},
                       {4, 0x4F, 0x80}, {9, 0x4F, 0x80}, {255, 0x4F, 0x80}};
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.agr));
        rec().clear();
        initTVG(c.agr, 4);
        const std::vector<uint8_t> sent = rec().spiWrites();
        EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 5),
                  (std::vector<uint8_t>{0x55, 0x0A, 0x26, c.range, c.checksum}));
        EXPECT_EQ(regAddr, 38);
        EXPECT_EQ(regData, c.range);
    }
}

TEST_F(TvgTest, PresetsAndTheirFrames)
{
    const std::string frames[] = {
        "55 0E 88 88 88 41 04 10 40 C2",
        "55 0E 88 88 88 82 08 20 80 2D",
        "55 0E 88 88 88 C3 0C 30 C0 97",
        "55 0E AA AA AA 82 08 20 80 C6",
    };
    for (byte tvg = 0; tvg < 4; tvg++) {
        SCOPED_TRACE(int(tvg));
        restart();
        initTVG(1, tvg);
        const std::vector<uint8_t> sent = rec().spiWrites();
        const std::vector<uint8_t> expected = hex(frames[tvg]);
        EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 5, sent.end()), expected);
        EXPECT_EQ(image(&TVGAIN0, kTvgBlockSize), std::vector<uint8_t>(expected.begin() + 2, expected.end() - 1));
    }
}

TEST_F(TvgTest, NumbersWithoutAPresetStillSendBothFrames)
{
    for (byte tvg : {4, 255}) {
        SCOPED_TRACE(int(tvg));
        rec().clear();
        initTVG(3, tvg);
        EXPECT_EQ(rec().spiWrites(), cat({{0x55, 0x0A, 0x26, 0x0F, 0xC0}, hex("55 0E AF FF FF 2D 68 36 FC 79")}));
    }
}

// The TVG bytes are part of the EEPROM image, so the next full write carries them: bytes 20 to 26
// of the block, 22 to 28 of the frame.
TEST_F(TvgTest, ChangedTvgBlockTravelsWithTheNextEepromResend)
{
    initTVG(2, 2);
    rec().clear();
    defaultSonvira(4);
    const std::vector<uint8_t> sent = rec().spiWrites();
    EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 22, sent.begin() + 29), hex("88 88 88 C3 0C 30 C0"));
}

}  // namespace
