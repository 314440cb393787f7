// The number text and the 37-byte distance line.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware_test.h"
#include "sonvira.h"

namespace {

// What doubleToString writes, up to the first byte it left alone in a '#'-filled buffer.
std::string numberText(double num, int *untouchedAfter = nullptr)
{
    // Room for the longest text tested, 2147483647.00000 with 16 characters, and a margin in which
    // a write past the end shows.
    char buf[24];
    for (char &c : buf) c = '#';
    doubleToString(num, buf);
    // doubleToString writes no terminator, so the text ends at the first '#' still standing.
    int n = 0;
    while (n < 24 && buf[n] != '#') n++;
    if (untouchedAfter) {
        *untouchedAfter = 0;
        for (int i = n; i < 24; i++) *untouchedAfter += buf[i] == '#';
    }
    return std::string(buf, n);
}

struct TextCase {
    double num;
    const char *text;
};

void PrintTo(const TextCase &c, std::ostream *out)
{
    char digits[40];
    std::snprintf(digits, sizeof digits, "%.17g", c.num);
    *out << digits;
}

class DoubleToStringTest : public FirmwareTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(DoubleToStringTest, TruncatesToFiveDecimals)
{
    int untouched = 0;
    EXPECT_EQ(numberText(GetParam().num, &untouched), GetParam().text);
    EXPECT_EQ(untouched, 24 - static_cast<int>(std::string(GetParam().text).size())) << "nothing written past the text";
}

// Digits are cut off, not rounded: 1.2 is stored just below 1.2, so its decimals come out as
// 19999. 0.01029 and the double just below it differ in the last digit printed.
INSTANTIATE_TEST_SUITE_P(WorkedExamples, DoubleToStringTest,
                         ::testing::Values(TextCase{0.5145, "0.51449"}, TextCase{1.2, "1.19999"},
                                           TextCase{0.0, "0.00000"}, TextCase{0.010289999999999999, "0.01028"},
                                           TextCase{0.01029, "0.01029"}, TextCase{10.000165, "10.00016"},
                                           TextCase{11.239080999999999, "11.23908"}, TextCase{0.999999, "0.99999"},
                                           TextCase{123.456, "123.45600"}, TextCase{10.0, "10.00000"},
                                           TextCase{0.000343, "0.00034"}, TextCase{1.199814, "1.19981"},
                                           TextCase{2147483647.0, "2147483647.00000"}));

using NumberTextTest = FirmwareTest;

// Covers each value below 100000, three on either side of each power of ten, where the number of
// digits changes, and the top of the int range.
TEST_F(NumberTextTest, IntegerDigitsMatchDecimalDivisionForEveryMagnitude)
{
    std::vector<int> values;
    for (int v = 0; v < 100000; v++) values.push_back(v);
    // p must be wider than int: the loop ends when it steps past INT_MAX, from 1000000000 to
    // 10000000000.
    for (long p = 10; p <= INT_MAX; p *= 10) {
        for (long d = -3; d <= 3; d++) {
            if (p + d <= INT_MAX) values.push_back(static_cast<int>(p + d));
        }
    }
    for (int v = INT_MAX - 1000; v < INT_MAX; v++) values.push_back(v);
    // INT_MAX is added on its own, because a loop condition of v <= INT_MAX would hold for each
    // int and v++ would overflow.
    values.push_back(INT_MAX);

    for (int v : values) {
        char expected[24];
        std::snprintf(expected, sizeof expected, "%d.00000", v);
        ASSERT_EQ(numberText(static_cast<double>(v)), expected);
    }
}

// The decimals as the plain algorithm computes them, with a rounded double subtraction in each step.
std::string decimalsBySubtraction(double num)
{
    const volatile double whole = static_cast<double>(static_cast<int>(num));
    double fraction = num - whole;
    std::string out;
    for (int k = 0; k < 5; k++) {
        fraction = fraction * 10.0;
        // The fraction is in [0, 1) before the multiplication, so truncation gives a digit from 0
        // to 9.
        const int digit = static_cast<int>(fraction);
        out += static_cast<char>('0' + digit);
        const volatile double d = static_cast<double>(digit);
        fraction = fraction - d;
    }
    return out;
}

TEST_F(NumberTextTest, DecimalsEqualThoseOfTheSubtractingAlgorithm)
{
    // The firmware takes fractional parts by clearing integer bits; that must match subtraction bit for bit.
    std::vector<double> values;
    // A fixed start value, so each run tests the same numbers; it must not be zero, because shifts
    // and XORs of zero give zero.
    uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 400000; i++) {
        values.push_back(static_cast<double>(next() % 2000000001u) / 1e8);  // metres in the reporting range and beyond
        double bitsValue;
        // The mask keeps the 52 significand bits and leaves the sign clear. The exponent field
        // runs from 963 to 1052, so the value stays below 2^30 and fits the cast to int.
        uint64_t bits = (next() & 0x000FFFFFFFFFFFFFu) | (static_cast<uint64_t>(1023 - 60 + next() % 90) << 52);
        std::memcpy(&bitsValue, &bits, sizeof bitsValue);  // any significand, magnitudes 2^-60 to 2^29
        values.push_back(bitsValue);
    }
    // Each distance a 16-bit time can give: 32767 is 65535 halved, scaled in the same two steps as
    // the readout.
    for (int h = 0; h <= 32767; h++) values.push_back(static_cast<double>(h) * 0.000001 * 343.0);
    values.push_back(4.9e-324);
    values.push_back(0.1);

    for (double v : values) {
        const std::string text = numberText(v);
        ASSERT_EQ(text.substr(text.find('.') + 1), decimalsBySubtraction(v)) << std::hexfloat << v;
    }
}

// The 37 bytes of the line for a number text whose first seven characters are `digits`.
std::vector<uint8_t> line(const std::string &digits)
{
    const std::string label = "\r\n P1 Obj1 Distance (m): ";
    std::vector<uint8_t> out(label.begin(), label.end());
    // Five zero bytes follow the 25 label characters, so the number field begins at index 30.
    out.resize(30, 0x00);
    out.insert(out.end(), digits.begin(), digits.end());
    return out;
}

using UartSendTest = FirmwareTest;

// The wait follows the last byte as well: 37 waits of 1000000 make the 37000000.
TEST_F(UartSendTest, SendsThirtySevenBytesEachFollowedByTheLongWait)
{
    uartSend(0.5145);
    fake::Trace expected;
    for (uint8_t b : line("0.51449")) expected.then(fake::uartWrite(b)).wait(kCharGapCycles);
    EXPECT_EQ(rec().steps(), expected.steps());
    EXPECT_EQ(rec().now(), 37000000u);

    const std::vector<uint8_t> sent = rec().uartWrites();
    EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 30),
              (std::vector<uint8_t>{0x0D, 0x0A, 0x20, 0x50, 0x31, 0x20, 0x4F, 0x62, 0x6A, 0x31,
                                    0x20, 0x44, 0x69, 0x73, 0x74, 0x61, 0x6E, 0x63, 0x65, 0x20,
                                    0x28, 0x6D, 0x29, 0x3A, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

// The field does not grow with the number: 10.00016 has eight characters and loses its last, so
// from 10 m up four decimals are sent.
TEST_F(UartSendTest, NumberFieldIsTheFirstSevenCharacters)
{
    const struct {
        double num;
        const char *field;
    } cases[] = {{1.2, "1.19999"},
                 {0.0, "0.00000"},
                 {0.010289999999999999, "0.01028"},
                 {10.000165, "10.0001"},
                 {11.239080999999999, "11.2390"}};
    for (const auto &c : cases) {
        rec().clear();
        uartSend(c.num);
        EXPECT_EQ(rec().uartWrites(), line(c.field)) << c.field;
    }
}

}  // namespace
