// The binary64 routines on the bits against the host's own double arithmetic, bit for bit: every
// time of flight, width and amplitude the interpretation can meet, and the number text for every
// distance, the hard cases of its roundings and a hundred million random doubles.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "protocol/expected.h"
#include "sonvira.h"

namespace {

uint64_t bitsOf(double x)
{
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

double fromBits(uint64_t b)
{
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

std::string hex(double x)
{
    char text[64];
    std::snprintf(text, sizeof text, "%a (%.17g)", x, x);
    return text;
}

struct Random {
    uint64_t state;
    uint64_t next()  // splitmix64
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
};

// The largest double whose integer part fits an int, and its bits: the top of the covered range.
const double kLargest = std::nextafter(2147483648.0, 0.0);
const uint64_t kLargestBits = bitsOf(kLargest);

// --- the interpretation --------------------------------------------------------------------------

TEST(ExactInterpretation, EveryTimeOfFlightWidthAndAmplitudeBitForBit)
{
    for (unsigned t = 0; t <= 0xFFFF; t++) {
        const byte high = static_cast<byte>(t >> 8), low = static_cast<byte>(t);
        for (int object : {0, 7}) {
            byte *record = ultraMeasResult + 4 * object + 1;
            record[0] = high;
            record[1] = low;
            record[2] = high;  // width byte
            record[3] = low;   // amplitude byte
            const byte umr = static_cast<byte>(3 * object);
            ASSERT_EQ(bitsOf(printUltrasonicMeasResult(umr)), bitsOf(protocol::metresFromTimeOfFlight(t)))
                << t << " us";
            ASSERT_EQ(bitsOf(printUltrasonicMeasResult(umr + 1)), bitsOf(static_cast<double>(high * 16))) << t;
            ASSERT_EQ(bitsOf(printUltrasonicMeasResult(umr + 2)), bitsOf(static_cast<double>(low))) << t;
        }
    }
}

// The product routine beyond the driver's operands: any normal x, any 16-bit n, the carries into
// the next binade included.
TEST(ExactInterpretation, RoundedProductEqualsTheHardwareMultiplication)
{
    Random random{12};
    for (int i = 0; i < 4000000; i++) {
        const uint64_t r = random.next();
        const uint16_t n = static_cast<uint16_t>(i % 3 == 0 ? 0xFFFF - (r >> 60) : r >> 48);
        double x = fromBits((uint64_t{1023 - 60 + (r >> 32) % 120} << 52) | (random.next() & 0xFFFFFFFFFFFFFu));
        if (i % 3 == 2 && n != 0) {
            // Just below or above a power of two divided by n: the product rounds across the binade.
            x = fromBits(bitsOf(std::ldexp(1.0, static_cast<int>(r % 40) - 20) / n) + (r >> 8) % 5 - 2);
        }
        const volatile double hx = x;
        ASSERT_EQ(bitsOf(roundedProduct(x, n)), bitsOf(hx * n)) << hex(x) << " x " << n;
    }
    for (double x : {1.0, DBL_MIN, std::nextafter(2.0, 0.0), 0.000001, 0.0}) {
        for (unsigned n : {0u, 1u, 2u, 3u, 343u, 4080u, 32767u, 65535u}) {
            const volatile double hx = x;
            EXPECT_EQ(bitsOf(roundedProduct(x, static_cast<uint16_t>(n))), bitsOf(hx * n)) << hex(x) << " x " << n;
        }
    }
}

// --- the number text -----------------------------------------------------------------------------

// doubleToString's text equals the host's, and it writes nothing past it.
::testing::AssertionResult sameText(double num)
{
    char expected[24], got[24];
    const int length = protocol::numberText(num, expected);
    std::memset(got, '#', sizeof got);
    doubleToString(num, got);
    if (std::memcmp(got, expected, length) == 0 && got[length] == '#') {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << hex(num) << ": host " << std::string(expected, length) << ", firmware "
                                         << std::string(got, 17);
}

TEST(ExactNumberText, EveryDistanceOfTheInterpretation)
{
    for (unsigned t = 0; t <= 0xFFFF; t += 2) ASSERT_TRUE(sameText(protocol::metresFromTimeOfFlight(t))) << t << " us";
}

TEST(ExactNumberText, EdgesOfTheRoundingsAndTheRange)
{
    const double cases[] = {
        0.0,
        4.9406564584124654e-324,                    // smallest subnormal
        fromBits(0x000FFFFFFFFFFFFFu),              // largest subnormal
        DBL_MIN,                                    // smallest normal
        std::ldexp(1.0, -17),                       // the smallest value taking part in the digits
        std::nextafter(std::ldexp(1.0, -17), 0.0),  // the largest whose five digits are all zero
        std::nextafter(std::ldexp(1.0, -16), 0.0),  // top of the lowest binade with digits
        0.00001,                                    // first digit step, held slightly above
        std::nextafter(0.00001, 0.0),
        std::nextafter(0.00001, 1.0),
        std::ldexp(1.0, -8),                       // first binade with every bit above 2^-60
        std::nextafter(std::ldexp(1.0, -8), 0.0),  // last binade with bits below 2^-60
        std::nextafter(std::ldexp(1.0, -9), 0.0),
        0.1,
        0.5,
        0.7,
        1.5,
        2.3,
        9.9,
        10.0,
        11.1,                      // tenths, exact and not
        std::nextafter(1.0, 0.0),  // just below 1: 0.99999, never 1.00000
        1.0,
        std::nextafter(1.0, 2.0),
        0.5145,
        std::nextafter(0.5145, 1.0),  // digit steps held below and above
        1.2,
        std::nextafter(1.2, 2.0),
        std::nextafter(1.2, 0.0),
        0.01029,
        std::nextafter(0.01029, 0.0),
        0.010289999999999999,
        0.99999,
        std::nextafter(0.99999, 0.0),
        std::nextafter(0.99999, 1.0),
        9.99999,
        10.00001,
        11.239080999999999,
        65535.99999,
        65536.00001,
        1048575.5,
        2147483647.0,
        2147483646.99999,
        kLargest,  // largest with an int integer part
        std::ldexp(1.0, 30) + 0.25,
    };
    for (double num : cases) EXPECT_TRUE(sameText(num));
}

unsigned bitLength(uint64_t v)
{
    unsigned n = 0;
    for (; v != 0; v >>= 1) n++;
    return n;
}

// Numbers whose fraction, times ten, lies exactly halfway between two doubles: the first round of
// the chain is a tie, in every binade from 2^-17 up to the integer parts that still leave the
// tenfold more than 53 bits (below 8, beyond which every round is exact). Ties rounded up to the
// even neighbour and down to it both occur.
TEST(ExactNumberText, HalfwayCasesOfTheTenfold)
{
    Random random{99};
    int ties = 0, tiesUp = 0;
    for (int i = 0; i < 400000; i++) {
        const int exponent = -17 + static_cast<int>(random.next() % 20);
        uint64_t bits = (uint64_t(1023 + exponent) << 52) | (random.next() & 0xFFFFFFFFFFFFFu);
        // The fraction as an integer count of the number's last place.
        auto fractionUnits = [exponent](double num) {
            return static_cast<uint64_t>(std::ldexp(num - std::trunc(num), 52 - exponent));
        };
        const unsigned dropped = bitLength(fractionUnits(fromBits(bits)) * 10) - 53;
        if (bitLength(fractionUnits(fromBits(bits)) * 10) < 55) continue;  // ties need two dropped bits
        // 10 F = 2 x 5 F ends in one 1 and dropped - 1 zeros when 5 F ends in 1 and dropped - 2 zeros.
        const uint64_t inverseOf5 = 0xCCCCCCCCCCCCCCCDu;  // 5 x this is 1 modulo 2^64
        const uint64_t mask = (uint64_t{1} << (dropped - 1)) - 1;
        bits = (bits & ~mask) | (((uint64_t{1} << (dropped - 2)) * inverseOf5) & mask);
        const double num = fromBits(bits);
        if (bitLength(fractionUnits(num) * 10) - 53 != dropped) continue;

        const volatile double fraction = num - std::trunc(num);
        const long double exact = 10.0L * fraction;
        const double rounded = fraction * 10.0;
        const long double ulp = std::ldexp(1.0L, std::ilogb(rounded) - 52);
        ASSERT_EQ(std::fabs(static_cast<long double>(rounded) - exact), ulp / 2) << hex(num);
        ties++;
        tiesUp += rounded > exact;
        ASSERT_TRUE(sameText(num));
    }
    EXPECT_GT(ties, 100000);
    EXPECT_GT(tiesUp, ties / 4);
    EXPECT_GT(ties - tiesUp, ties / 4);
}

// Every five-decimal step of the distance range and a few units in the last place around it, where
// one wrong last bit in any round shows as a different digit.
class AroundEveryDigitStep : public ::testing::TestWithParam<int> {};

TEST_P(AroundEveryDigitStep, TextEqualsTheHardwareChain)
{
    for (int k = 0; k < 100000; k++) {
        const uint64_t step = bitsOf(GetParam() + k / 1e5);
        for (uint64_t near = step < 6 ? 0 : step - 6; near <= step + 6; near++) {
            ASSERT_TRUE(sameText(fromBits(near)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(IntegerParts, AroundEveryDigitStep, ::testing::Range(0, 12));

// One slice of the hundred million random doubles, in four kinds taken in turn: any bit pattern of
// the range, any significand in the binades from 2^-20 to 2^30, uniform metres from 0 to 12, and
// values a few units in the last place from a digit step.
class RandomDoubles : public ::testing::TestWithParam<int> {};

TEST_P(RandomDoubles, TextEqualsTheHardwareChain)
{
    constexpr int kPerSlice = 10000000;
    Random random{static_cast<uint64_t>(GetParam()) * 0x1234567u + 1};
    for (int i = 0; i < kPerSlice; i++) {
        const uint64_t r = random.next();
        double num;
        switch (i & 3) {
        case 0: num = fromBits(r % (kLargestBits + 1)); break;
        case 1: num = fromBits((uint64_t{1023 - 20 + (r >> 58) % 51} << 52) | (r & 0xFFFFFFFFFFFFFu)); break;
        case 2: num = static_cast<double>(r >> 11) * 0x1p-53 * 12.0; break;
        default: {
            static const double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13};
            const double step = std::floor(static_cast<double>(r >> 11) * 0x1p-53 * kPowers[(r >> 4) % 14]);
            const uint64_t near = bitsOf(step / 1e5) + (r & 7) - 3;
            num = near > kLargestBits ? 0.0 : fromBits(near);
        }
        }
        ASSERT_TRUE(sameText(num)) << "draw " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(TenSlices, RandomDoubles, ::testing::Range(0, 10));

}  // namespace
