// What the firmware puts on its lines from reset on: the start-up frames, one pass's SPI bytes,
// and the distance and text it makes of a reply, computed here with the host's own double
// arithmetic in the firmware's order of operations, so a fault in the firmware's routines on the
// bits cannot agree with itself.
#ifndef PROTOCOL_EXPECTED_H
#define PROTOCOL_EXPECTED_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/line.h"
#include "protocol/link.h"
#include "protocol/timing.h"

namespace protocol {

using Bytes = std::vector<uint8_t>;

// Threshold preset 1: the same 16-byte set for both presets (35 bytes).
inline Bytes thresholdFramePreset1()
{
    const Bytes set = {0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x84, 0x21, 0x08, 0x42, 0x10, 0x80, 0x80, 0x80, 0x80, 0x00};
    Bytes block;
    for (int twice = 0; twice < 2; ++twice) block.insert(block.end(), set.begin(), set.end());
    return frame(THRBW, block);
}

// Transducer preset 0: the 43-byte EEPROM block (46 bytes).
inline Bytes eepromFramePreset0()
{
    Bytes block(kTvgBlockOffset, 0x00);
    for (uint8_t b : {0x00, 0x00, 0x00, 0x71, 0xC7, 0x1C, 0x70, 0x5C, 0x8F, 0x00, 0x10, 0x12,
                      0x5C, 0x7F, 0x8C, 0x00, 0xEE, 0x7C, 0x0A, 0x00, 0x00, 0x08, 0x00})
        block.push_back(b);
    return frame(EEBW, block);
}

// One pass on controller-out: burst-and-listen for the loop's objects, the result request and
// its filler bytes.
inline Bytes passFrames()
{
    Bytes pass = frame(P1BL, {kLoopObjects});
    const Bytes request = frame(UMR, {});
    pass.insert(pass.end(), request.begin(), request.end());
    pass.insert(pass.end(), replyLength(kLoopObjects), kFillerByte);
    return pass;
}

// Everything on controller-out from reset through `passes` passes.
inline Bytes linkFromReset(int passes)
{
    Bytes all = thresholdFramePreset1();
    const Bytes eeprom = eepromFramePreset0();
    all.insert(all.end(), eeprom.begin(), eeprom.end());
    const Bytes pass = passFrames();
    for (int p = 0; p < passes; ++p) all.insert(all.end(), pass.begin(), pass.end());
    return all;
}

// The speed of sound the distance is made with, m/s.
constexpr int kSpeedOfSound = 343;

// The distance of a round-trip time of flight in microseconds: half of it in whole microseconds,
// to double, times 1e-6, times 343, each product rounded once. volatile keeps the compiler from
// folding or fusing them.
inline double metresFromTimeOfFlight(unsigned timeOfFlightUs)
{
    const volatile double half = static_cast<double>(static_cast<int>((timeOfFlightUs & 0xFFFFu) >> 1));
    const volatile double seconds = half * 0.000001;
    return seconds * static_cast<double>(kSpeedOfSound);
}

// The number text of `num` (0 up to below 2^31): integer digits, a point and five decimals, each
// taken by x10, truncation and subtraction, the last one cut rather than rounded. Writes at out[0]
// onwards (16 characters cover any such num); returns the length.
inline int numberText(double num, char *out)
{
    const int whole = static_cast<int>(num);
    char reversed[12];
    int n = 0;
    unsigned rest = static_cast<unsigned>(whole);
    do {
        reversed[n++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    int i = 0;
    while (n > 0) out[i++] = reversed[--n];
    out[i++] = '.';
    const volatile double wholeAsDouble = static_cast<double>(whole);
    double fraction = num - wholeAsDouble;
    for (int k = 0; k < 5; k++) {
        const volatile double scaled = fraction * 10.0;
        fraction = scaled;
        const int digit = static_cast<int>(fraction);
        out[i++] = static_cast<char>('0' + digit);
        const volatile double digitAsDouble = static_cast<double>(digit);
        fraction = fraction - digitAsDouble;
    }
    return i;
}

inline std::string numberText(double num)
{
    char text[24];
    return std::string(text, static_cast<size_t>(numberText(num, text)));
}

// The number field of the line that reports a reply whose first record has this time of flight.
inline std::string distanceText(unsigned timeOfFlightUs)
{
    return numberText(metresFromTimeOfFlight(timeOfFlightUs)).substr(0, kNumberChars);
}

// What the line shows when no chip answers: controller-in floating high reads every reply byte
// as 0xFF, pulled low as 0x00.
inline std::string controllerInHighText() { return distanceText(0xFFFF); }  // "11.2390"
inline std::string controllerInLowText() { return distanceText(0x0000); }   // "0.00000"
// The top of the time of flight's range in metres, to the centimetre: an object there or beyond
// reads controllerInHighText() too, as a chip that does not answer does.
inline std::string rangeEndText()  // "11.24"
{
    char text[24];
    std::snprintf(text, sizeof text, "%.2f", metresFromTimeOfFlight(0xFFFF));
    return text;
}

}  // namespace protocol

#endif
