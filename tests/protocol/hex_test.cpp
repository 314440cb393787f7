// The one hex formatter: the forms the reports, logs and messages rely on.
#include <gtest/gtest.h>

#include <string>

#include "protocol/hex.h"

namespace {

using protocol::HexDigits;

TEST(Hex, BytesAndAddressesInEachForm)
{
    // The length 4 is given because the bytes hold a zero: built from the literal alone, the
    // string would end after 1B 55.
    const std::string bytes("\x1b\x55\x00\xfa", 4);
    EXPECT_EQ(protocol::hexBytes(bytes), "1B 55 00 FA");
    EXPECT_EQ(protocol::hexBytes(bytes, "", HexDigits::lower), "1b5500fa");
    EXPECT_EQ(protocol::hexBytes(std::string()), "");
    EXPECT_EQ(protocol::hexByte(0x0A), "0A");
    EXPECT_EQ(protocol::hexAddress(0x640), "0x00000640");
    // Eight digits are the least, not the most: 0x640 is padded to eight, while this nine-digit
    // value keeps them all.
    EXPECT_EQ(protocol::hexAddress(0x1ffffffffull), "0x1ffffffff") << "a 64-bit ELF address is not cut";
}

TEST(Hex, DigitsOfEitherCase)
{
    EXPECT_EQ(protocol::hexDigit('0'), 0);
    EXPECT_EQ(protocol::hexDigit('9'), 9);
    EXPECT_EQ(protocol::hexDigit('a'), 10);
    EXPECT_EQ(protocol::hexDigit('F'), 15);
    // Six of these sit just outside a digit range ('/' and ':' around 0-9, '@' and 'G' around A-F,
    // '`' and 'g' around a-f), so a bound off by one shows.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(protocol::hexDigit(c), -1) << int(c);
}

TEST(Hex, EscapedTextStaysOnOneLine)
{
    struct Case {
        std::string text, alsoEscaped;
        bool keepHighBytes;
        std::string shown;
    };
    // keepHighBytes spares only the bytes of the ü; the tab after it is still escaped.
    const Case cases[] = {
        {"a\r\nb\x7f", "", false, "a\\x0D\\x0Ab\\x7F"}, {"M\xc3\xbcn", "", false, "M\\xC3\\xBCn"},
        {"M\xc3\xbcn\t", "", true, "M\xc3\xbcn\\x09"},  {"it's \\", "'\\", false, "it\\x27s \\x5C"},
        {std::string("\0", 1), "", false, "\\x00"},
    };
    for (const Case &c : cases) EXPECT_EQ(protocol::escapedText(c.text, c.alsoEscaped, c.keepHighBytes), c.shown);
}

}  // namespace
