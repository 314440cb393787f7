// The SPI link to the chip as the bench knows it: the command frame (sync byte, command code,
// the payload the code fixes, checksum), the answers clocked in with filler bytes, the result's
// layout, and the one parser that frames controller-out as the chip does.
#ifndef PROTOCOL_LINK_H
#define PROTOCOL_LINK_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace protocol {

constexpr uint8_t kSyncByte = 0x55;    // first byte of every frame; never summed
constexpr uint8_t kFillerByte = 0xFE;  // sent once per answer byte to clock it in

// Command codes: the command byte of a frame is the bare code.
enum Code : uint8_t {
    P1BL = 0,  // preset-1 burst and listen
    P2BL,
    P1LO,  // preset-1 listen only
    P2LO,
    TNLM,  // temperature or noise measurement
    UMR,   // ultrasonic measurement result
    TNLR,
    TEDD,  // echo data dump
    SD,    // system diagnostics
    SRR,   // single-register read
    SRW,   // single-register write
    EEBR,
    EEBW,  // EEPROM block write
    TVGBR,
    TVGBW,
    THRBR,
    THRBW,    // threshold block write
    BC_P1BL,  // 17 to 25: the broadcast forms, whose checksum carries no address
    BC_P2BL,
    BC_P1LO,
    BC_P2LO,
    BC_TNLM,
    BC_RW,
    BC_EEBW,
    BC_TVGBW,
    BC_THRBW
};
constexpr int kMaxCode = BC_THRBW;

// The register blocks the bulk writes carry.
constexpr int kEepromBlockBytes = 43;
constexpr int kTvgBlockBytes = 7;
constexpr int kTvgBlockOffset = 20;  // inside the EEPROM block
constexpr int kThresholdBlockBytes = 32;

// "UMR"; "?" above 25.
const char *codeName(uint8_t code);

// Payload bytes the code fixes (frames carry no length); -1 above 25.
constexpr int payloadLength(uint8_t code)
{
    switch (code) {
    case P1BL:
    case P2BL:
    case P1LO:
    case P2LO:
    case TNLM:
    case SRR:
    case BC_P1BL:
    case BC_P2BL:
    case BC_P1LO:
    case BC_P2LO:
    case BC_TNLM: return 1;
    case UMR:
    case TNLR:
    case TEDD:
    case SD:
    case EEBR:
    case TVGBR:
    case THRBR: return 0;
    case SRW:
    case BC_RW: return 2;
    case EEBW:
    case BC_EEBW: return kEepromBlockBytes;
    case TVGBW:
    case BC_TVGBW: return kTvgBlockBytes;
    case THRBW:
    case BC_THRBW: return kThresholdBlockBytes;
    default: return -1;
    }
}

// Sync, command, payload, checksum.
constexpr int frameLength(uint8_t code) { return payloadLength(code) + 3; }

// Burst-and-listen or listen-only, either preset, plain or broadcast: starts a measurement.
constexpr bool isMeasurement(uint8_t code) { return code <= P2LO || (code >= BC_P1BL && code <= BC_P2LO); }

// A request the chip answers; the controller clocks the answer in right after the frame.
constexpr bool isRequest(uint8_t code)
{
    switch (code) {
    case UMR:
    case TNLR:
    case TEDD:
    case SD:
    case SRR:
    case EEBR:
    case TVGBR:
    case THRBR: return true;
    default: return false;
    }
}

// Codes 0 to 16 sum the device address into bits 7 to 5 of the command byte; broadcasts do not.
constexpr bool isAddressed(uint8_t code) { return code <= THRBW; }

// One's-complement sum of `bytes` after `start` (a sum past 255 wraps and adds its carry back in),
// inverted.
constexpr uint8_t invertedSum(unsigned start, const uint8_t *bytes, size_t length)
{
    unsigned carry = start;
    for (size_t i = 0; i < length; ++i) {
        carry += bytes[i];
        if (carry > 255) carry -= 255;
    }
    return static_cast<uint8_t>(~carry & 0xFFu);
}

// The checksum byte of the frame of `code` with `payload`, under device `address` (0 to 7).
constexpr uint8_t frameChecksum(uint8_t code, const uint8_t *payload, size_t length, uint8_t address = 0)
{
    return invertedSum(isAddressed(code) ? (code + 32u * address) & 0xFFu : code, payload, length);
}

// The closing byte of an answer: the inverted one's-complement sum of the bytes before it.
constexpr uint8_t closingByte(const uint8_t *bytes, size_t length) { return invertedSum(0, bytes, length); }

// The whole frame of `code` with `payload`.
std::vector<uint8_t> frame(uint8_t code, const std::vector<uint8_t> &payload, uint8_t address = 0);

// The result's reply: one 4-byte record per object, then the closing byte.
constexpr int kMaxObjects = 8;
constexpr int kRecordBytes = 4;
constexpr int kRecordTimeOfFlightHigh = 0;  // round-trip time in microseconds, high byte first
constexpr int kRecordTimeOfFlightLow = 1;
constexpr int kRecordWidth = 2;      // echo width in 16 us units
constexpr int kRecordAmplitude = 3;  // 255 full scale
constexpr int replyLength(int objects) { return objects * kRecordBytes + 1; }

// The time of flight of record `object` of a reply (the reply must hold it).
inline unsigned timeOfFlight(const std::vector<uint8_t> &reply, size_t object = 0)
{
    return reply[object * kRecordBytes + kRecordTimeOfFlightHigh] * 256u +
           reply[object * kRecordBytes + kRecordTimeOfFlightLow];
}

enum class FrameVerdict {
    ok,
    badChecksum,  // the checksum does not match under the device's address: not acted on
    badCode,      // command byte above 25: framing restarts at the next sync byte
    incomplete,   // the frame stopped before its checksum byte (a long gap)
};

// "ok", "bad checksum", "bad code", "incomplete".
const char *verdictName(FrameVerdict verdict);

// A frame whose bytes lie further apart than this is abandoned; the paced bytes of one frame are
// 21 us apart.
constexpr double kFrameByteTimeout = 0.010;

// One frame as parsed from controller-out.
struct Frame {
    double firstByteSeconds = 0;  // the sync byte
    double lastByteSeconds = 0;   // the last byte received
    uint8_t code = 0;
    std::vector<uint8_t> payload;
    uint8_t checksum = 0;          // as received (0 when incomplete or a bad code)
    uint8_t expectedChecksum = 0;  // over code and payload, under the address
    FrameVerdict verdict = FrameVerdict::ok;

    // Sync, code, payload and checksum as they came (no checksum when incomplete).
    std::vector<uint8_t> bytes() const;
};

// Frames controller-out as the chip does: a sync byte starts a frame, the code fixes its length,
// and the checksum byte ends it; bytes between frames that are not a sync byte are stray.
class FrameParser {
public:
    enum class Took { stray, framing, ended };
    // One byte at `seconds`; a frame it ends (ok, bad checksum or bad code) is put in `ended`.
    Took add(uint8_t byte, double seconds, uint8_t address, Frame &ended);
    // Ends, as incomplete, a frame whose last byte came more than kFrameByteTimeout before `seconds`.
    std::optional<Frame> expire(double seconds);
    // Drops a frame under way, unlogged.
    void reset() { *this = FrameParser{}; }
    bool idle() const { return state_ == State::idle; }
    // Where the next byte falls in the frame: 0 the sync byte, 1 the code, then the payload, then the checksum.
    int nextPosition() const;

private:
    enum class State { idle, code, payload, checksum };
    State state_ = State::idle;
    Frame current_;
    int expectedPayload_ = 0;
};

}  // namespace protocol

#endif
