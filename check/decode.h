// The bytes on the lines, decoded in-process by libsigrokdecode's SPI and UART decoders.
#ifndef CHECK_DECODE_H
#define CHECK_DECODE_H

#include <cstdint>
#include <string>
#include <vector>

#include "check/capture.h"
#include "protocol/timing.h"

namespace check {

// One 8-bit SPI word: both directions, from its first to its last sampling edge.
struct SpiWord {
    uint64_t start = 0;
    uint64_t end = 0;
    uint8_t mosi = 0;
    uint8_t miso = 0;
    bool hasMiso = false;
};

struct UartChar {
    uint64_t start = 0;  // start bit
    uint64_t end = 0;
    uint8_t value = 0;
    bool frameError = false;  // stop bit not high
};

struct DecodeSetup {
    int clk = -1, mosi = -1, miso = -1, tx = -1;  // capture bit indexes; -1: not decoded
    int cpol = protocol::kSpiClockPolarity, cpha = protocol::kSpiClockPhase;
    bool lsbFirst = protocol::kSpiLsbFirst;
    double baud = protocol::kUartBaud;
    uint64_t spiFrom = 0;         // clock edges before this sample are hidden from the SPI decoder
    uint64_t until = UINT64_MAX;  // decode the samples before this one only
};

struct Decoded {
    std::vector<SpiWord> words;
    std::vector<UartChar> chars;
};

// Throws CaptureError when libsigrokdecode or its decoders cannot be loaded.
Decoded decode(const Capture &capture, const DecodeSetup &setup);

}  // namespace check

#endif
