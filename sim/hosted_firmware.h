// The firmware's own code hosted in a program that has a main of its own.
#ifndef SIM_HOSTED_FIRMWARE_H
#define SIM_HOSTED_FIRMWARE_H

// The firmware's main, renamed in its object file; like on the part it never returns.
extern "C" int ranvale_main();

// The application's latest distance in metres.
extern double distance;

#include <cstddef>

// A mutable global of the firmware: its name as the firmware spells it, where it is, its size.
struct FirmwareStatic {
    const char *name;
    void *at;
    std::size_t size;
};

// The globals restoreFirmwareStatics() brings back, in a range-for.
struct FirmwareStatics {
    const FirmwareStatic *first;
    const FirmwareStatic *last;
    const FirmwareStatic *begin() const noexcept { return first; }
    const FirmwareStatic *end() const noexcept { return last; }
};
FirmwareStatics firmwareStatics() noexcept;

// Brings every mutable global of the driver and the application back to its power-up value,
// as a reset of the part would.
void restoreFirmwareStatics();

#endif
