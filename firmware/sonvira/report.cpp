// The distance line on UART0 and its fixed-point number text.
#include "platform/delay.h"
#include "platform/uart.h"
#include "sonvira.h"

namespace {

// v / 10 with its remainder: the part has no divide instruction. Below 2^16 a multiply by
// 52429 / 2^19 is exact; above, shift and subtract.
unsigned divideBy10(unsigned v, unsigned *remainder)
{
    unsigned q = 0;
    if (v < (1u << 16)) {
        q = (v * 52429u) >> 19;
    } else {
        unsigned rest = v;
        for (int shift = 28; shift >= 0; shift--) {  // 10 << 28 still fits 32 bits
            q <<= 1;
            if (rest >= (10u << shift)) {
                rest -= 10u << shift;
                q |= 1;
            }
        }
    }
    *remainder = v - q * 10;
    return q;
}

void sendChar(char c)
{
    DL_UART_transmitData(UART0, static_cast<uint8_t>(c));
    DL_Common_delayCycles(kCharGapCycles);
}

}  // namespace

void doubleToString(double num, char *str)
{
    const int whole = truncatedInteger(num);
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
    truncatedDecimals(num, str + i + 1);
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
