// Transducer, threshold and time-varying gain presets, each sent to the chip as one bulk write.
#include "platform/delay.h"
#include "sonvira.h"

namespace {

// Each preset is its own array, so the image keeps only the presets its callers can select.

// Transducer presets from TVGAIN0 to P2_GAIN_CTRL; the user data bytes are set by code.
constexpr int kTransducerSettings = kEepromBlockSize - kTvgBlockOffset;
//                                                 TVGAIN0..TVGAIN6                          INIT  FREQ  DEAD  PLS1 PLS2
//                                                 CLM1  CLM2  RECL  FDIA  SATF  FVLT  DCPL  DSPS  TRIM  G1    G2
const byte kTransducerPreset0[kTransducerSettings] = {0x00, 0x00, 0x00, 0x71, 0xC7, 0x1C, 0x70, 0x5C,
                                                      0x8F, 0x00, 0x10, 0x12, 0x5C, 0x7F, 0x8C, 0x00,
                                                      0xEE, 0x7C, 0x0A, 0x00, 0x00, 0x08, 0x00};
const byte kTransducerPreset1[kTransducerSettings] = {0xAA, 0xAA, 0xAA, 0x51, 0x45, 0x14, 0x50, 0x54,
                                                      0x32, 0xA0, 0x08, 0x10, 0x40, 0x40, 0x19, 0x33,
                                                      0xFE, 0x7C, 0x4F, 0x00, 0x00, 0x09, 0x09};
const byte kTransducerPreset2[kTransducerSettings] = {0x9D, 0xEE, 0xEF, 0x2D, 0xB9, 0xEF, 0xDC, 0x03,
                                                      0x32, 0x80, 0x08, 0x12, 0x72, 0x32, 0x09, 0x33,
                                                      0xEE, 0x7C, 0x8F, 0x00, 0x00, 0x09, 0x29};
const byte kTransducerPreset3[kTransducerSettings] = {0x22, 0x22, 0x22, 0x10, 0xA5, 0x20, 0xC1, 0x40,
                                                      0x11, 0x20, 0x04, 0x12, 0x5C, 0x7F, 0x19, 0x00,
                                                      0xEE, 0x7C, 0x0A, 0x00, 0x00, 0x0A, 0x09};
const byte kTransducerPreset5[kTransducerSettings] = {0xAA, 0xAA, 0xAA, 0x51, 0x45, 0x14, 0x50, 0x54,
                                                      0x32, 0xA0, 0x02, 0x10, 0x40, 0x40, 0x19, 0x33,
                                                      0xFE, 0x7C, 0x4F, 0x00, 0x00, 0x00, 0x00};

// Threshold presets, one set of P*_THR_0..15 each: presets 0 to 2 store it for both P1 and P2,
// preset 3 differs on P1 at index 0 only.
constexpr int kThresholdSet = kThresholdBlockSize / 2;
const byte kThresholdPreset0[kThresholdSet] = {0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x42, 0x10,
                                               0x84, 0x21, 0x08, 0x40, 0x40, 0x40, 0x40, 0x00};
const byte kThresholdPreset1[kThresholdSet] = {0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x84, 0x21,
                                               0x08, 0x42, 0x10, 0x80, 0x80, 0x80, 0x80, 0x00};
const byte kThresholdPreset2[kThresholdSet] = {0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0xC6, 0x31,
                                               0x8C, 0x63, 0x18, 0xC0, 0xC0, 0xC0, 0xC0, 0x00};
const byte kThresholdPreset3[kThresholdSet] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0xC9, 0x8C,
                                               0x63, 0x18, 0xC6, 0x30, 0x30, 0x30, 0x30, 0x00};

// Time-varying gain presets: TVGAIN0 to TVGAIN6.
const byte kTvgPreset0[kTvgBlockSize] = {0x88, 0x88, 0x88, 0x41, 0x04, 0x10, 0x40};
const byte kTvgPreset1[kTvgBlockSize] = {0x88, 0x88, 0x88, 0x82, 0x08, 0x20, 0x80};
const byte kTvgPreset2[kTvgBlockSize] = {0x88, 0x88, 0x88, 0xC3, 0x0C, 0x30, 0xC0};
const byte kTvgPreset3[kTvgBlockSize] = {0xAA, 0xAA, 0xAA, 0x82, 0x08, 0x20, 0x80};

// Frames a register-image block in `frame` (sync byte, code, the block, checksum) and sends it;
// `frame` is the caller's array of exactly size + 3 bytes.
void sendBlockFrame(byte *frame, byte code, const byte *block, int size)
{
    frame[0] = syncByte;
    frame[1] = code;
    for (int i = 0; i < size; i++) {
        frame[2 + i] = block[i];
    }
    frame[2 + size] = calcChecksum(code);
    spiSendData(frame, static_cast<byte>(size + 3));
}

}  // namespace

void defaultSonvira(byte xdcr)
{
    const byte *preset = nullptr;
    switch (xdcr) {
    case 0: preset = kTransducerPreset0; break;
    case 1: preset = kTransducerPreset1; break;
    case 2: preset = kTransducerPreset2; break;
    case 3: preset = kTransducerPreset3; break;
    case 5: preset = kTransducerPreset5; break;
    default: break;  // 4 and 6 to 255: the block goes out as it stands
    }
    if (preset != nullptr) {
        for (int i = 0; i < kTvgBlockOffset; i++) {
            sonviraEepromImage[i] = 0x00;
        }
        if (xdcr == 3) {
            USER_DATA1 = 0x02;
            USER_DATA10 = 0x01;
        }
        for (int i = 0; i < kTransducerSettings; i++) {
            sonviraEepromImage[kTvgBlockOffset + i] = preset[i];
        }
    }

    byte buf12[2 + kEepromBlockSize + 1];
    sendBlockFrame(buf12, EEBW, sonviraEepromImage, kEepromBlockSize);
    DL_Common_delayCycles(kEepromWriteWaitCycles);
}

void initThresholds(byte thr)
{
    const byte *preset = nullptr;
    switch (thr) {
    case 0: preset = kThresholdPreset0; break;
    case 1: preset = kThresholdPreset1; break;
    case 2: preset = kThresholdPreset2; break;
    case 3: preset = kThresholdPreset3; break;
    default: break;  // the block goes out as it stands
    }
    if (preset != nullptr) {
        for (int i = 0; i < kThresholdSet; i++) {
            sonviraThresholdImage[i] = preset[i];
            sonviraThresholdImage[kThresholdSet + i] = preset[i];
        }
        if (thr == 3) {
            P1_THR_0 = 0x00;
        }
    }

    byte buf16[2 + kThresholdBlockSize + 1];
    sendBlockFrame(buf16, THRBW, sonviraThresholdImage, kThresholdBlockSize);
    DL_Common_delayCycles(kBlockWriteWaitCycles);
}

void initTVG(byte agr, byte tvg)
{
    // Gain range 3 - agr in the two top bits; any other agr falls back to the byte of range 2.
    byte gain_range = 0x4F;
    if (agr <= 3) {
        gain_range = static_cast<byte>(((3 - agr) << 6) | 0x0F);
    }
    regAddr = 38;
    regData = gain_range;
    const byte rangeChecksum = calcChecksum(SRW);
    const byte buf10[5] = {syncByte, SRW, regAddr, regData, rangeChecksum};
    spiSendData(buf10, sizeof buf10);

    const byte *preset = nullptr;
    switch (tvg) {
    case 0: preset = kTvgPreset0; break;
    case 1: preset = kTvgPreset1; break;
    case 2: preset = kTvgPreset2; break;
    case 3: preset = kTvgPreset3; break;
    default: break;  // the block goes out as it stands
    }
    if (preset != nullptr) {
        for (int i = 0; i < kTvgBlockSize; i++) {
            sonviraEepromImage[kTvgBlockOffset + i] = preset[i];
        }
    }

    byte buf14[2 + kTvgBlockSize + 1];
    sendBlockFrame(buf14, TVGBW, &TVGAIN0, kTvgBlockSize);
    DL_Common_delayCycles(kBlockWriteWaitCycles);
}
