// The one reader of the numbers people type: what it takes and what it refuses, wherever it is used.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <string>

#include "protocol/numbers.h"

namespace {

TEST(Numbers, WholeNumbersArePlainDecimalDigitsWithinTheBounds)
{
    struct Case {
        std::string text;
        uint64_t min, max;
        bool ok;
        uint64_t value;
    };
    // Two rows guard against wrapping into the range: 18446744073709551616 is 2^64 and would come
    // out as 0, and 4294967297 is 2^32 + 1 and would pass as 1 if cut to 32 bits. The row of many
    // zeros shows that the value decides, not the count of digits.
    const Case cases[] = {
        {"0", 0, UINT64_MAX, true, 0},
        {"010", 0, UINT64_MAX, true, 10},  // decimal, not octal
        {"18446744073709551615", 0, UINT64_MAX, true, UINT64_MAX},
        {"65535", 1, 65535, true, 65535},
        {"18446744073709551616", 0, UINT64_MAX, false, 0},  // wraps
        {"00000000000000000000000000001", 0, UINT64_MAX, true, 1},
        {"0", 1, 65535, false, 0},
        {"65536", 1, 65535, false, 0},
        {"4294967297", 1, 1000000, false, 0},  // out of range, not cut to 32 bits
        {"", 0, UINT64_MAX, false, 0},
        {"+1", 0, UINT64_MAX, false, 0},
        {"-0", 0, UINT64_MAX, false, 0},
        {" 1", 0, UINT64_MAX, false, 0},
        {"1 ", 0, UINT64_MAX, false, 0},
        {"0x10", 0, UINT64_MAX, false, 0},
        {"1e3", 0, UINT64_MAX, false, 0},
        {"1.0", 0, UINT64_MAX, false, 0},
        {std::string("1\0", 2), 0, UINT64_MAX, false, 0},
    };
    for (const Case &c : cases) {
        // 12345 is no row's expected value, so finding it afterwards proves that a refusal wrote
        // nothing, not even a partly read number.
        uint64_t v = 12345;
        EXPECT_EQ(protocol::parseWhole(c.text, c.min, c.max, v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 12345) << c.text << ": a refused text leaves the value";
    }
}

TEST(Numbers, RealNumbersArePlainDecimalsWithinTheBounds)
{
    struct Case {
        std::string text;
        double min, max;
        bool ok;
        double value;
    };
    // Rows about the form of the text use the widest finite bounds, so the range cannot be what
    // refuses "0x10" or "1,5". NaN needs a refusal of its own: it compares false with both bounds,
    // so a plain "below min or above max" test would let it through.
    const Case cases[] = {
        {"1.5", 0, 1e9, true, 1.5},
        {"-2e-3", -1, 1, true, -2e-3},
        {"+4", 0, 10, true, 4},
        {".5", 0, 1, true, 0.5},
        {"5.", 0, 10, true, 5},
        {"1E3", 0, 1e9, true, 1000},
        {"1e+3", 0, 1e9, true, 1000},
        {"007.50", 0, 10, true, 7.5},
        {"1e9", 0, 1e9, true, 1e9},  // the bounds belong to the range
        {"1.0000001e9", 0, 1e9, false, 0},
        {"-1", 0, 1e9, false, 0},
        {"1e400", -DBL_MAX, DBL_MAX, false, 0},
        {"1e-400", -DBL_MAX, DBL_MAX, false, 0},  // underflows to nothing
        {"1e-310", -DBL_MAX, DBL_MAX, false, 0},  // subnormal
        {"inf", -DBL_MAX, DBL_MAX, false, 0},
        {"-inf", -DBL_MAX, DBL_MAX, false, 0},
        {"nan", -DBL_MAX, DBL_MAX, false, 0},
        {"0x10", -DBL_MAX, DBL_MAX, false, 0},
        {"0x1p3", -DBL_MAX, DBL_MAX, false, 0},
        {"++1", -DBL_MAX, DBL_MAX, false, 0},
        {"+-1", -DBL_MAX, DBL_MAX, false, 0},
        {"--1", -DBL_MAX, DBL_MAX, false, 0},
        {"+", -DBL_MAX, DBL_MAX, false, 0},
        {"-", -DBL_MAX, DBL_MAX, false, 0},
        {".", -DBL_MAX, DBL_MAX, false, 0},
        {"e5", -DBL_MAX, DBL_MAX, false, 0},
        {"1e", -DBL_MAX, DBL_MAX, false, 0},
        {"1.2.3", -DBL_MAX, DBL_MAX, false, 0},
        {"1,5", -DBL_MAX, DBL_MAX, false, 0},
        {" 1", -DBL_MAX, DBL_MAX, false, 0},
        {"1 ", -DBL_MAX, DBL_MAX, false, 0},
        {"", -DBL_MAX, DBL_MAX, false, 0},
    };
    for (const Case &c : cases) {
        // -7 marks an untouched value, as no row expects it.
        double v = -7;
        EXPECT_EQ(protocol::parseDecimal(c.text, c.min, c.max, v), c.ok) << c.text;
        EXPECT_DOUBLE_EQ(v, c.ok ? c.value : -7) << c.text;
    }
}

TEST(Numbers, FixedNotationIsDigitsWithAPointBetweenThem)
{
    for (const char *text : {"0", "12", "0.25", "007.5", "1000000000"}) {
        double v = -7;
        EXPECT_TRUE(protocol::parseDecimal(text, 0, 1e9, v, protocol::Notation::fixed)) << text;
    }
    // All but the last are refused for their form, even "-0" and "1e3", whose values lie within
    // the bounds. The last has the right form and is refused for being half above 1e9, while
    // 1000000000 itself is accepted above.
    for (const char *text : {"1e3", "+1", "-0", ".5", "5.", "1.2.3", "1..2", "", "1000000000.5"}) {
        double v = -7;
        EXPECT_FALSE(protocol::parseDecimal(text, 0, 1e9, v, protocol::Notation::fixed)) << text;
        EXPECT_EQ(v, -7) << text;
    }
}

TEST(Numbers, TimesAreSecondsOfZeroOrMoreWithAnOptionalUnit)
{
    struct Case {
        std::string text;
        bool ok;
        double seconds;
    };
    // The unit is taken off the end and the rest must be a number by itself: "1e3ms" is 1000 ms,
    // so 1 s, but "ms" leaves no number and "1mss" has a letter too many. Units are lower case and
    // follow the digits without a space.
    const Case cases[] = {
        {"1.7", true, 1.7},    {"2s", true, 2},       {"150ms", true, 0.15}, {"20us", true, 20e-6},
        {"100ns", true, 1e-7}, {"0", true, 0},        {"1e3ms", true, 1},    {"ms", false, 0},
        {"-1s", false, 0},     {"5 s", false, 0},     {"1min", false, 0},    {"2S", false, 0},
        {"infs", false, 0},    {"1mss", false, 0},    {"", false, 0},
    };
    for (const Case &c : cases) {
        double s = -7;
        EXPECT_EQ(protocol::parseTime(c.text, s), c.ok) << c.text;
        // The comparison allows a few units in the last place, since scaling by a unit such as
        // 1e-3 can round.
        EXPECT_DOUBLE_EQ(s, c.ok ? c.seconds : -7) << c.text;
    }
}

}  // namespace
