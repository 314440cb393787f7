// The fuzz targets: each takes any bytes as the outside input of one parser and must neither
// crash nor break the parser's promises. Built as libFuzzer programs (preset fuzz) and replayed
// over their corpus by the test suite.
#ifndef FUZZ_TARGETS_H
#define FUZZ_TARGETS_H

#include <cstddef>
#include <cstdint>

namespace fuzz {

// An image file's bytes, as ELF, Intel HEX and raw flash bytes; an accepted one is run briefly.
int imageFile(const uint8_t *data, size_t size);
// An image's ELF file as the emulator's coverage and profile read its debugging information; an
// accepted one runs briefly under the record and both reports are written.
int sourceMap(const uint8_t *data, size_t size);
// Any controller-out byte stream into the chip model, with gaps from the stream itself.
int chipFrames(const uint8_t *data, size_t size);
// A command line: the arguments separated by zero bytes.
int runOptions(const uint8_t *data, size_t size);
// A scene file's text.
int sceneFile(const uint8_t *data, size_t size);
// A scenario file's text; an accepted one is judged on a short stream.
int scenarioFile(const uint8_t *data, size_t size);
// A logic-analyzer capture: the first byte picks VCD, CSV or sigrok session, the rest is the file;
// an accepted one is checked too.
int captureFile(const uint8_t *data, size_t size);
// What the serial monitor reads: a port's byte stream (first byte even) or its capture file (odd).
int serialLines(const uint8_t *data, size_t size);
// What a debugger sends the emulator's GDB server, on a small image: every reply stays a packet.
int gdbPackets(const uint8_t *data, size_t size);

}  // namespace fuzz

#endif
