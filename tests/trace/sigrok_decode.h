// Runs sigrok-cli's protocol decoders on a VCD file and collects their annotations.
#ifndef TESTS_TRACE_SIGROK_DECODE_H
#define TESTS_TRACE_SIGROK_DECODE_H

#include <cstdint>
#include <string>
#include <vector>

namespace tracetest {

struct Annotation {
    std::string decoder;  // "spi-1", "uart-1"
    std::string row;      // "MOSI data", "MISO data", "MOSI bits", "RX", "RX bits"
    std::string text;     // "55", "Start bit", "1"
    double beginUs = 0;   // decoder time: samples over the sample rate, after compress
    double endUs = 0;
};

struct Decode {
    std::vector<Annotation> annotations;  // in time order
    std::string diagnostics;              // anything sigrok printed besides annotations
    int status = -1;
    double seconds = 0;  // wall time of the decode
};

// The decoders of the board's lines with their settings: SPI mode 2, LSB first; UART 8N1 at the
// board's baud rate.
extern const std::string kBoardDecoders;
// The annotation classes the byte-stream checks need.
extern const char *const kByteAnnotations;

// sigrok-cli -i vcd -I vcd:compress=C:downsample=D <decoders> -A <annotations> --protocol-decoder-jsontrace
Decode decodeVcd(const std::string &vcdPath, int downsample, int compress, const std::string &decoders = kBoardDecoders,
                 const std::string &annotations = kByteAnnotations);

// sigrok-cli -i <session> <decoders> -A <annotations> --protocol-decoder-jsontrace
Decode decodeSession(const std::string &srPath, const std::string &decoders,
                     const std::string &annotations = kByteAnnotations);

// The hexadecimal byte annotations of one row, in time order.
std::vector<uint8_t> bytesOf(const Decode &decode, const std::string &decoder, const std::string &row);
std::vector<Annotation> rowOf(const Decode &decode, const std::string &decoder, const std::string &row);

// A scratch file path unique to this test process.
std::string scratchPath(const std::string &name);

}  // namespace tracetest

#endif
