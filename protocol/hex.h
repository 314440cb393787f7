// Bytes and addresses in hexadecimal, written the one way every report, log and message of the
// bench shows them.
#ifndef PROTOCOL_HEX_H
#define PROTOCOL_HEX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

enum class HexDigits { upper, lower };

// "1B 55 14": two digits a byte, `separator` between bytes.
std::string hexBytes(const uint8_t *bytes, size_t count, std::string_view separator = " ",
                     HexDigits digits = HexDigits::upper);
std::string hexBytes(std::string_view bytes, std::string_view separator = " ", HexDigits digits = HexDigits::upper);
std::string hexBytes(const std::vector<uint8_t> &bytes, std::string_view separator = " ",
                     HexDigits digits = HexDigits::upper);
// "1B".
std::string hexByte(uint8_t value);
// "0x0000a1b2": an address or a register's value, eight digits or more.
std::string hexAddress(uint64_t value);

// The value of one hex digit, either case; -1 for any other character.
int hexDigit(char c);

// `text` kept on one line and readable: control bytes, DEL and (unless `keepHighBytes`, for text
// that may be UTF-8) bytes from 0x80 up, and any byte of `alsoEscaped`, shown as \xNN.
std::string escapedText(std::string_view text, std::string_view alsoEscaped = "", bool keepHighBytes = false);

}  // namespace protocol

#endif
