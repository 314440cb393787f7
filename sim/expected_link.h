// What the firmware puts on its lines from reset on: the start-up frames, one pass's SPI bytes,
// the distance line's fixed part, the waits that pace them (CPU cycles at 24 MHz) and the line
// settings. The host-simulation and emulator tests and the capture checker compare against it.
#ifndef SIM_EXPECTED_LINK_H
#define SIM_EXPECTED_LINK_H

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/board/board_config.h"
#include "firmware/sonvira/sonvira.h"

namespace expected {

using Bytes = std::vector<uint8_t>;

// CR LF, the label and its five zero bytes; the seven digits of the number follow.
// NOLINTNEXTLINE(cert-err58-cpp): built before main; an allocation failure there ends the run anyway
inline const std::string kLabel("\r\n P1 Obj1 Distance (m): \0\0\0\0\0", 30);

constexpr uint64_t kByteGap = kByteGapCycles;
constexpr uint64_t kThresholdWait = kBlockWriteWaitCycles;
constexpr uint64_t kEepromWait = kEepromWriteWaitCycles;
constexpr uint64_t kMeasureWait = kMeasuringWaitCycles;
constexpr uint64_t kCharWait = kCharGapCycles;
constexpr double kCpuHz = BOARD_MCLK_HZ;
// CPU cycles of one UART bit.
constexpr double kUartBitCycles = kCpuHz / BOARD_UART0_BAUD_RATE;
constexpr double kSpiBitRate = BOARD_SPI0_BIT_RATE;  // SPI mode 2, least significant bit first
constexpr double kUartBaud = BOARD_UART0_BAUD_RATE;  // 8 data bits, no parity, 1 stop bit, idle high
constexpr uint8_t kFillerByte = 0xFE;
constexpr int kObjects = 1;  // the loop asks the chip for one object
constexpr uint64_t kLineChars = 37;
// One pass: the 37 paced characters, the measuring wait and the 4 + 3 + 5 paced SPI bytes.
constexpr uint64_t kPassCycles = kLineChars * kCharWait + kMeasureWait + 12 * kByteGap;

// Threshold preset 1: the 16-byte set for both presets, then the checksum (35 bytes).
inline Bytes thresholdFramePreset1()
{
    const Bytes set = {0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x84, 0x21, 0x08, 0x42, 0x10, 0x80, 0x80, 0x80, 0x80, 0x00};
    Bytes f = {0x55, 0x10};
    for (int twice = 0; twice < 2; ++twice) f.insert(f.end(), set.begin(), set.end());
    f.push_back(0x85);
    return f;
}

// Transducer preset 0: the 43-byte EEPROM block, then the checksum (46 bytes).
inline Bytes eepromFramePreset0()
{
    Bytes f = {0x55, 0x0C};
    f.resize(2 + 20, 0x00);
    for (uint8_t b : {0x00, 0x00, 0x00, 0x71, 0xC7, 0x1C, 0x70, 0x5C, 0x8F, 0x00, 0x10, 0x12,
                      0x5C, 0x7F, 0x8C, 0x00, 0xEE, 0x7C, 0x0A, 0x00, 0x00, 0x08, 0x00, 0x3A})
        f.push_back(b);
    return f;
}

// One pass: burst-and-listen for one object, the result request and five filler bytes.
// NOLINTNEXTLINE(cert-err58-cpp): as kLabel
inline const Bytes kPass = {0x55, 0x00, 0x01, 0xFE, 0x55, 0x05, 0xFA, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE};

// The distance the firmware computes from a round-trip time of flight in microseconds; the line
// shows it cut to five decimals.
inline double metresFromTimeOfFlight(unsigned timeOfFlightUs)
{
    // The firmware halves the whole microseconds before it scales them.
    return static_cast<double>(timeOfFlightUs / 2) * 0.000001 * 343.0;  // NOLINT(bugprone-integer-division)
}

// Everything on controller-out from reset through `passes` passes.
inline Bytes linkFromReset(int passes)
{
    Bytes all = thresholdFramePreset1();
    const Bytes eeprom = eepromFramePreset0();
    all.insert(all.end(), eeprom.begin(), eeprom.end());
    for (int p = 0; p < passes; ++p) all.insert(all.end(), kPass.begin(), kPass.end());
    return all;
}

}  // namespace expected

#endif
