/*
 * Builds command frames and parses them back one byte at a time. FrameParser goes from idle
 * through code and payload to checksum, with payloadLength of the code deciding how many bytes to
 * collect, and none sends it straight to the checksum. Building and checking share frameChecksum,
 * so both sides follow the same address rule. add does not look at the gaps between bytes; a
 * stalled frame ends only when the caller runs expire.
 */
#include "protocol/link.h"

namespace protocol {

namespace {

// Indexed by code, so the order must match enum Code; a name left out would shift those after it
// and leave a null at the end.
constexpr const char *kCodeNames[kMaxCode + 1] = {
    "P1BL",    "P2BL",    "P1LO",    "P2LO",    "TNLM",  "UMR",     "TNLR",     "TEDD",    "SD",
    "SRR",     "SRW",     "EEBR",    "EEBW",    "TVGBR", "TVGBW",   "THRBR",    "THRBW",   "BC_P1BL",
    "BC_P2BL", "BC_P1LO", "BC_P2LO", "BC_TNLM", "BC_RW", "BC_EEBW", "BC_TVGBW", "BC_THRBW"};

}  // namespace

const char *codeName(uint8_t code) { return code <= kMaxCode ? kCodeNames[code] : "?"; }

const char *verdictName(FrameVerdict verdict)
{
    switch (verdict) {
    case FrameVerdict::ok: return "ok";
    case FrameVerdict::badChecksum: return "bad checksum";
    case FrameVerdict::badCode: return "bad code";
    case FrameVerdict::incomplete: return "incomplete";
    }
    return "?";
}

// The payload's length is not checked against payloadLength, so the caller must pass the right
// size. UMR at address 0 gives 55 05 FA; at address 1 the code byte stays 05 and only the checksum
// changes, to DA.
std::vector<uint8_t> frame(uint8_t code, const std::vector<uint8_t> &payload, uint8_t address)
{
    std::vector<uint8_t> f{kSyncByte, code};
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(frameChecksum(code, payload.data(), payload.size(), address));
    return f;
}

std::vector<uint8_t> Frame::bytes() const
{
    std::vector<uint8_t> all{kSyncByte, code};
    all.insert(all.end(), payload.begin(), payload.end());
    if (verdict != FrameVerdict::incomplete) all.push_back(checksum);
    return all;
}

FrameParser::Took FrameParser::add(uint8_t byte, double seconds, uint8_t address, Frame &ended)
{
    switch (state_) {
    case State::idle:
        // The sync value matters only here; inside a frame 0x55 is ordinary data.
        if (byte != kSyncByte) return Took::stray;
        // Starts from an empty frame, because the previous one was moved out or abandoned and its
        // fields must not carry over.
        current_ = Frame{};
        current_.firstByteSeconds = seconds;
        current_.lastByteSeconds = seconds;
        state_ = State::code;
        return Took::framing;
    case State::code:
        current_.code = byte;
        current_.lastByteSeconds = seconds;
        // Without a known code there is no length to follow, so the frame ends here. This also
        // keeps the -1 of payloadLength out of expectedPayload_.
        if (byte > kMaxCode) {
            current_.verdict = FrameVerdict::badCode;
            state_ = State::idle;
            ended = std::move(current_);
            return Took::ended;
        }
        expectedPayload_ = payloadLength(byte);
        state_ = expectedPayload_ > 0 ? State::payload : State::checksum;
        return Took::framing;
    case State::payload:
        current_.payload.push_back(byte);
        current_.lastByteSeconds = seconds;
        if (static_cast<int>(current_.payload.size()) == expectedPayload_) state_ = State::checksum;
        return Took::framing;
    case State::checksum: break;
    }
    current_.checksum = byte;
    current_.lastByteSeconds = seconds;
    // The address counts only at this byte, so the one passed with the checksum decides the
    // verdict.
    current_.expectedChecksum = frameChecksum(current_.code, current_.payload.data(), current_.payload.size(), address);
    current_.verdict = current_.checksum == current_.expectedChecksum ? FrameVerdict::ok : FrameVerdict::badChecksum;
    state_ = State::idle;
    ended = std::move(current_);
    return Took::ended;
}

std::optional<Frame> FrameParser::expire(double seconds)
{
    // A gap of exactly the timeout still keeps the frame open.
    if (state_ == State::idle || seconds - current_.lastByteSeconds <= kFrameByteTimeout) return std::nullopt;
    current_.verdict = FrameVerdict::incomplete;
    state_ = State::idle;
    return std::move(current_);
}

int FrameParser::nextPosition() const
{
    switch (state_) {
    case State::idle: return 0;
    case State::code: return 1;
    // The payload held so far sets the place: SRW, with two payload bytes, gives 2, then 3, and
    // its checksum falls at 4.
    case State::payload: return 2 + static_cast<int>(current_.payload.size());
    case State::checksum: return 2 + expectedPayload_;
    }
    return 0;
}

}  // namespace protocol
