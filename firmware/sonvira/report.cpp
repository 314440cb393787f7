// The distance line on UART0 and its fixed-point number text.
#include "platform/delay.h"
#include "platform/uart.h"
#include "sonvira.h"

namespace {

// v / 10 with its remainder, by shift and subtract: the part has no divide instruction.
unsigned divideBy10(unsigned v, unsigned *remainder)
{
    unsigned q = 0;
    for (int shift = 28; shift >= 0; shift--) {  // 10 << 28 still fits 32 bits
        q <<= 1;
        if (v >= (10u << shift)) {
            v -= 10u << shift;
            q |= 1;
        }
    }
    *remainder = v;
    return q;
}

// x minus its integer part (toward zero). That difference is always exact in binary floating point,
// so clearing the integer bits of the significand yields the very double the subtraction would,
// without pulling the 1.8 KB soft-float subtraction routine into the image.
double minusIntegerPart(double x)
{
    uint64_t bits;
    __builtin_memcpy(&bits, &x, sizeof bits);
    const int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
    if (exponent < 0) {
        return x;  // |x| < 1: the integer part is 0
    }
    if (exponent >= 52) {
        return 0.0;  // no fraction bits left; x - x is +0
    }
    const uint64_t one = uint64_t{1} << 52;
    uint64_t fraction = ((bits & (one - 1)) | one) & ((one >> exponent) - 1);
    if (fraction == 0) {
        return 0.0;
    }
    int scale = exponent;  // the value is fraction x 2^(scale - 52)
    while ((fraction & one) == 0) {
        fraction <<= 1;
        scale--;
    }
    bits = (bits & (uint64_t{1} << 63)) | (static_cast<uint64_t>(scale + 1023) << 52) | (fraction & (one - 1));
    __builtin_memcpy(&x, &bits, sizeof x);
    return x;
}

void sendChar(char c)
{
    DL_UART_transmitData(UART0, static_cast<uint8_t>(c));
    DL_Common_delayCycles(kCharGapCycles);
}

}  // namespace

void doubleToString(double num, char *str)
{
    const int whole = static_cast<int>(num);
    int i = 0;
    if (whole == 0) {
        str[i++] = '0';
    } else {
        // Digits least significant first, then reversed in place.
        unsigned rest = static_cast<unsigned>(whole);
        while (rest != 0) {
            unsigned digit;
            rest = divideBy10(rest, &digit);
            str[i++] = static_cast<char>('0' + digit);
        }
        const int n = i;
        for (int j = 0; j < (n >> 1); j++) {
            const char temp = str[j];
            str[j] = str[n - 1 - j];
            str[n - 1 - j] = temp;
        }
    }
    str[i] = '.';

    // Five decimals, cut off: each round moves one digit in front of the point and takes it away.
    double fraction = minusIntegerPart(num);  // num - whole, exactly
    for (int k = 0; k < 5; k++) {
        fraction = fraction * 10.0;
        const int digit = static_cast<int>(fraction);
        str[i + 1 + k] = static_cast<char>('0' + digit);
        fraction = minusIntegerPart(fraction);  // fraction - digit, exactly
    }
}

void uartSend(double num)
{
    // The label field is 30 bytes on the line: 25 characters and five zero bytes.
    static const char letterbuf[30] = "\r\n P1 Obj1 Distance (m): ";
    char resultbuf[20];

    for (int i = 0; i < 30; i++) {
        sendChar(letterbuf[i]);
    }
    doubleToString(num, resultbuf);
    for (int i = 0; i < 7; i++) {
        sendChar(resultbuf[i]);
    }
}
