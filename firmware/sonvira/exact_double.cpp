// Binary64 arithmetic done on the bits with the part's 32-bit integer multiply: the few operations
// the interpretation and the number text need, each giving exactly what a rounding FPU would.
#include "sonvira.h"

namespace {

constexpr uint64_t kImplicitBit = uint64_t{1} << 52;
constexpr int kPointBit = 60;  // the fraction of the number text as a fixed-point number f x 2^60
constexpr uint64_t kFractionMask = (uint64_t{1} << kPointBit) - 1;

uint64_t bitsOf(double x)
{
    uint64_t bits;
    __builtin_memcpy(&bits, &x, sizeof bits);
    return bits;
}

double doubleOf(uint64_t bits)
{
    double x;
    __builtin_memcpy(&x, &bits, sizeof x);
    return x;
}

// Number of significant bits of v, for v below 2^16; the part has no count-leading-zeros.
unsigned bitLength(uint32_t v)
{
    unsigned n = 0;
    if (v >= 1u << 8) {
        n = 8;
        v >>= 8;
    }
    if (v >= 1u << 4) {
        n += 4;
        v >>= 4;
    }
    if (v >= 1u << 2) {
        n += 2;
        v >>= 2;
    }
    if (v >= 1u << 1) {
        n += 1;
        v >>= 1;
    }
    return n + v;
}

// Rounds m to 53 significant bits, nearest and ties to even, leaving the dropped bits zero; returns
// how many low bits were dropped (0 to 11).
unsigned roundTo53Bits(uint64_t &m)
{
    const uint32_t top = static_cast<uint32_t>(m >> 32) >> 21;  // bits 53 and up
    if (top == 0) {
        return 0;
    }
    const unsigned dropped = bitLength(top);
    const uint32_t unit = 1u << dropped;
    const uint32_t low = static_cast<uint32_t>(m);
    const uint32_t rest = low & (unit - 1);
    const uint32_t half = unit >> 1;
    m -= rest;
    if (rest > half || (rest == half && (low & unit) != 0)) {
        m += unit;
    }
    return dropped;
}

}  // namespace

double roundedProduct(double x, uint16_t n)
{
    const uint64_t bits = bitsOf(x);
    const uint32_t high = static_cast<uint32_t>(bits >> 32);
    const uint32_t low = static_cast<uint32_t>(bits);
    const uint32_t exponent = high >> 20;
    if (n == 0 || exponent == 0) {
        return 0.0;
    }
    // The 69-bit product of n and the 53-bit significand from 16-bit pieces, so every partial
    // product fits the 32 bits the multiply instruction keeps: n x low word, then n x high word.
    const uint32_t significandHigh = (high & 0xFFFFF) | 0x100000;
    const uint32_t lowA = n * (low & 0xFFFF);
    const uint32_t lowB = n * (low >> 16);
    const uint32_t productLow = lowA + (lowB << 16);
    const uint64_t productHigh = n * (significandHigh & 0xFFFF) +
                                 (static_cast<uint64_t>(n * (significandHigh >> 16)) << 16) + (lowB >> 16) +
                                 (productLow < lowA ? 1 : 0);

    // productHigh holds 21 to 37 bits; the bits beyond 21 leave the low word, at most 16 of them.
    const unsigned dropped = bitLength(static_cast<uint32_t>(productHigh >> 21));
    uint64_t significand = (productHigh << (32 - dropped)) | (productLow >> dropped);
    const uint32_t unit = 1u << dropped;
    const uint32_t rest = productLow & (unit - 1);
    const uint32_t half = unit >> 1;
    if (rest > half || (half != 0 && rest == half && (significand & 1) != 0)) {
        significand++;  // a carry to 2^53 moves on into the exponent field below
    }
    return doubleOf((static_cast<uint64_t>(exponent + dropped - 1) << 52) + significand);
}

int truncatedInteger(double num)
{
    const uint64_t bits = bitsOf(num);
    const uint32_t high = static_cast<uint32_t>(bits >> 32) & 0x7FFFFFFF;
    const int exponent = static_cast<int>(high >> 20) - 1023;
    if (exponent < 0) {
        return 0;
    }
    // The top 32 bits of the significand, its leading one at bit 31.
    const uint32_t top = (((high & 0xFFFFF) | 0x100000) << 11) | (static_cast<uint32_t>(bits) >> 21);
    return static_cast<int>(top >> (31 - exponent));
}

void truncatedDecimals(double num, char *out)
{
    const uint64_t bits = bitsOf(num) & ~(uint64_t{1} << 63);
    const int biased = static_cast<int>(bits >> 52);
    uint64_t m = bits & (kImplicitBit - 1);
    int scale = 1074;  // num is m x 2^-scale
    if (biased != 0) {
        m |= kImplicitBit;
        scale = 1075 - biased;
    }
    int k = 0;
    // Below 2^-17 five rounds of x10 stay below 1 even with their roundings: all digits are zero.
    if (scale >= 70) {
        while (k < 5) out[k++] = '0';
        return;
    }
    // Bits below 2^-60 take part in the rounding: scale the significand itself until they are gone.
    // Each such round stays below 1/16 and yields a zero digit.
    while (scale > kPointBit) {
        m = (m << 3) + (m << 1);
        const unsigned dropped = roundTo53Bits(m);
        m >>= dropped;
        scale -= dropped;
        out[k++] = '0';
    }
    // The integer part falls off above the point; what is left is num minus it, exactly.
    m = (m << (kPointBit - scale)) & kFractionMask;
    for (; k < 5; k++) {
        m = (m << 3) + (m << 1);  // below 10 x 2^60, so within 64 bits
        roundTo53Bits(m);
        out[k] = static_cast<char>('0' + static_cast<int>(m >> kPointBit));
        m &= kFractionMask;
    }
}
