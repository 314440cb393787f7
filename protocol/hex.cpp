/*
 * Renders bytes, addresses and text as printable hexadecimal, and reads single hex digits back.
 * Two-digit output goes through appendByte, shared by hexBytes, hexByte and escapedText, so they
 * agree on digit order and zero padding. The view and vector overloads of hexBytes only forward to
 * the pointer form, and nothing is kept between calls.
 */
#include "protocol/hex.h"

#include <cstdio>

namespace protocol {

namespace {

void appendByte(std::string &out, uint8_t value, HexDigits digits)
{
    // High nibble first: 0x1B gives set[1] and set[11], "1B".
    const char *set = digits == HexDigits::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out += set[value >> 4];
    out += set[value & 0x0F];
}

}  // namespace

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hexBytes(const uint8_t *bytes, size_t count, std::string_view separator, HexDigits digits)
{
    std::string out;
    // Counts one separator more than is written, so the appends stay within the reservation: 3
    // bytes with " " reserve 9 and use 8.
    out.reserve(count * (2 + separator.size()));
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += separator;
        appendByte(out, bytes[i], digits);
    }
    return out;
}

std::string hexBytes(std::string_view bytes, std::string_view separator, HexDigits digits)
{
    return hexBytes(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), separator, digits);
}

std::string hexBytes(const std::vector<uint8_t> &bytes, std::string_view separator, HexDigits digits)
{
    return hexBytes(bytes.data(), bytes.size(), separator, digits);
}

std::string hexByte(uint8_t value)
{
    std::string out;
    appendByte(out, value, HexDigits::upper);
    return out;
}

std::string hexAddress(uint64_t value)
{
    // Room for the longest result: "0x", 16 digits and the terminator take 19. The 8 in the format
    // is a minimum width, so larger values are not cut.
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
    return text;
}

std::string escapedText(std::string_view text, std::string_view alsoEscaped, bool keepHighBytes)
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Plain char may be signed; without this, bytes from 0x80 up could compare as negative and
        // be escaped even with keepHighBytes.
        const auto c = static_cast<uint8_t>(ch);
        const bool shown =
            c >= 0x20 && c != 0x7F && (c < 0x80 || keepHighBytes) && alsoEscaped.find(ch) == std::string_view::npos;
        if (shown) {
            out += ch;
        } else {
            out += "\\x";
            appendByte(out, c, HexDigits::upper);
        }
    }
    return out;
}

}  // namespace protocol
