/*
 * Turns a debugger's byte stream into events and frames the replies. Arrived bytes wait in one
 * buffer, from whose front next() takes noise, acknowledgements, interrupts and whole packets.
 * Packet bodies come out still escaped, and send() frames its payload as given, so binary data has
 * to pass through unescape() and escape() separately.
 */
#include "emu/gdb_wire.h"

#include <cstdio>

#include "protocol/hex.h"

namespace emu {

namespace {

constexpr char kInterrupt = '\x03';
constexpr char kAck = '+';
constexpr char kNak = '-';
constexpr char kEscape = '}';
constexpr uint8_t kEscapeXor = 0x20;

// Summed as unsigned bytes, modulo 256: "OK" is 0x4F + 0x4B = 0x9A.
unsigned checksum(const std::string &text)
{
    unsigned sum = 0;
    for (unsigned char b : text) sum += b;
    return sum & 0xFF;
}

bool needsEscape(char c) { return c == '#' || c == '$' || c == kEscape || c == '*'; }

}  // namespace

std::optional<GdbWire::Event> GdbWire::next()
{
    while (!in_.empty()) {
        const char c = in_[0];
        // Only between packets is this byte an interrupt; after a '$' it belongs to the body.
        if (c == kInterrupt) {
            in_.erase(0, 1);
            return Event{Event::Kind::interrupt, {}};
        }
        if (c != '$') {
            in_.erase(0, 1);
            // The reply stays kept after a resend, so a second '-' gets it again.
            if (c == kAck) lastSent_.clear();
            else if (c == kNak && acknowledging_ && !lastSent_.empty()) out_(lastSent_);
            continue;  // otherwise noise between packets
        }
        const size_t hash = in_.find('#');
        if (hash == std::string::npos) {
            // The 4 is the framing: '$', '#' and two checksum digits.
            if (in_.size() > kMaxPacket + 4) {
                in_.clear();  // no end in sight: dropped, and the debugger may send it again
                if (acknowledging_) out_(std::string(1, kNak));
            }
            return std::nullopt;
        }
        // Nothing is erased yet, so the next call starts again at the same '$'.
        if (in_.size() < hash + 3) return std::nullopt;
        std::string body = in_.substr(1, hash - 1);
        const int hi = protocol::hexDigit(in_[hash + 1]), lo = protocol::hexDigit(in_[hash + 2]);
        in_.erase(0, hash + 3);
        // The sum covers the body as sent, escapes included; a bare '$' inside it is refused even
        // when the sum matches.
        if (hi < 0 || lo < 0 || checksum(body) != unsigned(hi << 4 | lo) || body.find('$') != std::string::npos) {
            if (acknowledging_) out_(std::string(1, kNak));
            continue;
        }
        if (acknowledging_) out_(std::string(1, kAck));
        return Event{Event::Kind::packet, std::move(body)};
    }
    return std::nullopt;
}

void GdbWire::send(const std::string &payload)
{
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", checksum(payload));
    std::string packet = "$" + payload + tail;
    out_(packet);
    if (acknowledging_) lastSent_ = std::move(packet);
}

void GdbWire::restart()
{
    in_.clear();
    lastSent_.clear();
    acknowledging_ = true;
}

bool GdbWire::unescape(const std::string &text, std::vector<uint8_t> &bytes)
{
    bytes.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != kEscape) {
            bytes.push_back(uint8_t(text[i]));
            continue;
        }
        if (++i == text.size()) return false;
        // For example '}' then 0x03 gives 0x23, '#'.
        bytes.push_back(uint8_t(text[i] ^ kEscapeXor));
    }
    return true;
}

std::string GdbWire::escape(const std::string &data)
{
    std::string out;
    out.reserve(data.size());
    for (char c : data) {
        if (needsEscape(c)) {
            out += kEscape;
            out += char(uint8_t(c) ^ kEscapeXor);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace emu
