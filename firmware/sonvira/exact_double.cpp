// Binary64 arithmetic done on the bits with the part's 32-bit integer multiply: the few operations
// the interpretation and the number text need, each giving exactly what a rounding FPU would.
#include "sonvira.h"

namespace {

// The number text's fraction is held as two 28-bit limbs, high x 2^28 + low, with the point at bit
// 56: ten times a limb still fits a word, so each x10 is two multiplies and a carry, and the digit
// is what rises above the high limb.
constexpr int kLimbBits = 28;
constexpr uint32_t kLimbMask = (1u << kLimbBits) - 1;
constexpr int kPointBit = 2 * kLimbBits;

#define EXACT_INLINE inline __attribute__((always_inline))

// Register moves only: a copy through memory would cost stack traffic on every call.
EXACT_INLINE uint64_t bitsOf(double x) { return __builtin_bit_cast(uint64_t, x); }

EXACT_INLINE double doubleOf(uint32_t high, uint32_t low)
{
    return __builtin_bit_cast(double, (static_cast<uint64_t>(high) << 32) | low);
}

// Number of significant bits of v, for v below 2^16; the part has no count-leading-zeros.
EXACT_INLINE unsigned bitLength(uint32_t v)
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

// high x 2^28 + low times 10; low stays a limb, high takes the carry.
EXACT_INLINE void timesTen(uint32_t &high, uint32_t &low)
{
    const uint32_t lowTimesTen = low * 10;
    high = high * 10 + (lowTimesTen >> kLimbBits);
    low = lowTimesTen & kLimbMask;
}

// Rounds high x 2^28 + low (below 2^60) to 53 significant bits, nearest and ties to even, leaving
// the dropped bits zero; returns how many low bits were dropped (0 to 7).
EXACT_INLINE unsigned roundTo53Bits(uint32_t &high, uint32_t &low)
{
    const uint32_t top = high >> (53 - kLimbBits);  // bits 53 and up
    if (top == 0) {
        return 0;
    }
    const unsigned dropped = bitLength(top);
    const uint32_t unit = 1u << dropped;
    const uint32_t rest = low & (unit - 1);
    const uint32_t half = unit >> 1;
    low -= rest;
    if (rest > half || (rest == half && (low & unit) != 0)) {
        low += unit;
        if (low > kLimbMask) {
            low &= kLimbMask;
            high++;
        }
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
    // The product of n and the 53-bit significand from 16-bit pieces, so every partial product fits
    // the 32 bits the multiply instruction keeps: product = top x 2^48 + middle x 2^32 + bottom.
    const uint32_t significandHigh = (high & 0xFFFFF) | 0x100000;
    const uint32_t a = n * (low & 0xFFFF);
    const uint32_t b = n * (low >> 16);
    const uint32_t bottom = a + (b << 16);
    const uint32_t middle = n * (significandHigh & 0xFFFF) + (b >> 16) + (bottom < a ? 1 : 0);  // below 2^32
    const uint32_t top = n * (significandHigh >> 16);
    // product >> 32, 21 to 37 bits; the bits beyond 21 come off the bottom word, at most 16 of them.
    const uint32_t upperLow = (top << 16) + middle;
    const uint32_t upperHigh = (top >> 16) + (upperLow < middle ? 1 : 0);
    const unsigned dropped = bitLength((upperHigh << 11) | (upperLow >> 21));
    // (w << 1) << (31 - dropped) is w << (32 - dropped), also for dropped 0.
    uint32_t resultHigh = ((upperHigh << 1) << (31 - dropped)) | (upperLow >> dropped);
    uint32_t resultLow = ((upperLow << 1) << (31 - dropped)) | (bottom >> dropped);
    const uint32_t unit = 1u << dropped;
    const uint32_t rest = bottom & (unit - 1);
    const uint32_t half = unit >> 1;
    if (rest > half || (half != 0 && rest == half && (resultLow & 1) != 0)) {
        resultLow++;
        resultHigh += resultLow == 0 ? 1 : 0;  // a carry to 2^53 moves on into the exponent field
    }
    // The significand's leading one adds the last 1 to the exponent field.
    return doubleOf(((exponent + dropped - 1) << 20) + resultHigh, resultLow);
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
    const uint64_t bits = bitsOf(num);
    const uint32_t word = static_cast<uint32_t>(bits >> 32) & 0x7FFFFFFF;
    const uint32_t lowWord = static_cast<uint32_t>(bits);
    const int biased = static_cast<int>(word >> 20);
    // The significand as limbs: num is (high x 2^28 + low) x 2^-scale.
    uint32_t high = ((word & 0xFFFFF) << 4) | (lowWord >> kLimbBits);
    uint32_t low = lowWord & kLimbMask;
    int scale = 1074;
    if (biased != 0) {
        high |= 1u << (52 - kLimbBits);
        scale = 1075 - biased;
    }
    int k = 0;
    // Below 2^-17 five rounds of x10 stay below 1 even with their roundings: all digits are zero.
    if (scale >= 70) {
        while (k < 5) out[k++] = '0';
        return;
    }
    // Bits below 2^-56 take part in the rounding: scale the significand itself until they are gone.
    // Each such round stays below 1 and yields a zero digit; dropping 3 or 4 bits a round from a
    // scale of at most 69, five rounds at most are needed.
    while (scale > kPointBit) {
        timesTen(high, low);
        const unsigned dropped = roundTo53Bits(high, low);  // 3 or 4: the significand is normal
        low = (low >> dropped) | ((high << (kLimbBits - dropped)) & kLimbMask);
        high >>= dropped;
        scale -= static_cast<int>(dropped);
        out[k++] = '0';
    }
    // Move the point to bit 56; the integer part falls off above it, and what is left is num minus
    // its integer part, exactly.
    const int shift = kPointBit - scale;  // 0 to 34
    if (shift >= kLimbBits) {
        high = low << (shift - kLimbBits);
        low = 0;
    } else {
        high = (high << shift) | (low >> (kLimbBits - shift));
        low = (low << shift) & kLimbMask;
    }
    high &= kLimbMask;
    // Each round is the double product fraction x 10 (every value here is normal, so it is the exact
    // tenfold rounded once to 53 significant bits), then the digit above the point taken away, which
    // is exact: the chain of doubles bit for bit.
    for (; k < 5; k++) {
        timesTen(high, low);  // below 10 x 2^56
        // At most 7 bits are ever dropped; when they are all zero the rounding leaves the value alone.
        if ((low & 0x7F) != 0) {
            roundTo53Bits(high, low);
        }
        out[k] = static_cast<char>('0' + (high >> kLimbBits));
        high &= kLimbMask;
    }
}
