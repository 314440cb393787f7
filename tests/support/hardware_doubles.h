// The distance and its number text computed with the host's own double arithmetic, operation by
// operation as the firmware's algorithm orders them: the reference for the firmware's exact
// routines on the bits, both in the host tests and for the image on the emulated board.
#ifndef TESTS_SUPPORT_HARDWARE_DOUBLES_H
#define TESTS_SUPPORT_HARDWARE_DOUBLES_H

#include <string>

namespace hardware {

// Time of flight in microseconds to metres: h = half of it, to double, times 1e-6, times 343,
// each product rounded by the FPU. volatile keeps the compiler from folding or fusing them.
inline double distance(unsigned timeOfFlight)
{
    const volatile double h = static_cast<double>(static_cast<int>((timeOfFlight & 0xFFFF) >> 1));
    const volatile double microseconds = h * 0.000001;
    return microseconds * static_cast<double>(343);
}

// The number text of num (0 up to below 2^31): integer digits, a point and five decimals, each
// taken by x10, truncation and subtraction. Writes at out[0] onwards; returns the length.
inline int numberText(double num, char *out)
{
    const int whole = static_cast<int>(num);
    char reversed[12];
    int n = 0;
    unsigned rest = static_cast<unsigned>(whole);
    do {
        reversed[n++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    int i = 0;
    while (n > 0) out[i++] = reversed[--n];
    out[i++] = '.';
    const volatile double wholeAsDouble = static_cast<double>(whole);
    double fraction = num - wholeAsDouble;
    for (int k = 0; k < 5; k++) {
        const volatile double scaled = fraction * 10.0;
        fraction = scaled;
        const int digit = static_cast<int>(fraction);
        out[i++] = static_cast<char>('0' + digit);
        const volatile double digitAsDouble = static_cast<double>(digit);
        fraction = fraction - digitAsDouble;
    }
    return i;
}

inline std::string numberText(double num)
{
    char text[24];
    return std::string(text, numberText(num, text));
}

}  // namespace hardware

#endif
