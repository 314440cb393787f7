// All driver state with its power-up values: command codes, device state, register image and
// the working buffers of the link.
#include "sonvira.h"

// The tables keep the layout of the register map.
// clang-format off
const byte sonviraCommandCodes[26] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
};

const byte syncByte = 0x55;
byte uartAddr = 0;
byte numObj = 1;
byte regAddr = 0;
byte regData = 0;
const byte tempOrNoise = 0;
const int owuShift = 0;

byte sonviraEepromImage[kEepromBlockSize] = {
    // USER_DATA1 to USER_DATA20
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // TVGAIN0 to TVGAIN6
    0xAF, 0xFF, 0xFF, 0x2D, 0x68, 0x36, 0xFC,
    // INIT_GAIN, FREQUENCY, DEADTIME, PULSE_P1, PULSE_P2, CURR_LIM_P1, CURR_LIM_P2, REC_LENGTH
    0xC0, 0x8C, 0x00, 0x01, 0x12, 0x47, 0xFF, 0x1C,
    // FREQ_DIAG, SAT_FDIAG_TH, FVOLT_DEC, DECPL_TEMP, DSP_SCALE, TEMP_TRIM, P1_GAIN_CTRL, P2_GAIN_CTRL
    0x00, 0xEE, 0x7C, 0x0A, 0x00, 0x00, 0x00, 0x00,
};

byte sonviraThresholdImage[kThresholdBlockSize] = {
    // P1_THR_0 to P1_THR_15
    0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x84, 0x21, 0x08, 0x42, 0x10, 0x80, 0x80, 0x80, 0x80, 0x80,
    // P2_THR_0 to P2_THR_15
    0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x84, 0x21, 0x08, 0x42, 0x10, 0x80, 0x80, 0x80, 0x80, 0x80,
};
// clang-format on

byte misoBuf[kMisoBufSize];
byte ChecksumInput[44];
byte ultraMeasResult[37];
