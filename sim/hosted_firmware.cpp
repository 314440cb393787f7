// Power-up values of the firmware's statics, kept from before any code of the program ran.
#include "sim/hosted_firmware.h"

#include <cstddef>
#include <cstring>
#include <iterator>

#include "sonvira.h"

namespace {

#define RANVALE_STATIC(global) FirmwareStatic{#global, &(global), sizeof(global)}

// Every global the firmware writes; the const command codes, sync byte and the like are not here.
// The hosted statics test holds this list against the symbols the firmware's objects define.
constexpr FirmwareStatic kMutableStatics[] = {
    RANVALE_STATIC(uartAddr),
    RANVALE_STATIC(numObj),
    RANVALE_STATIC(regAddr),
    RANVALE_STATIC(regData),
    RANVALE_STATIC(sonviraEepromImage),
    RANVALE_STATIC(sonviraThresholdImage),
    RANVALE_STATIC(misoBuf),
    RANVALE_STATIC(ChecksumInput),
    RANVALE_STATIC(ultraMeasResult),
    RANVALE_STATIC(distance),
};

constexpr std::size_t totalSize() noexcept
{
    std::size_t total = 0;
    for (const FirmwareStatic &region : kMutableStatics) total += region.size;
    return total;
}

unsigned char powerUpImage[totalSize()];

// The firmware's statics are constant-initialised, so they hold their power-up values before any
// dynamic initialiser runs; this one runs ahead of the ordinary ones.
__attribute__((constructor(101))) void takePowerUpSnapshot()
{
    unsigned char *to = powerUpImage;
    for (const FirmwareStatic &region : kMutableStatics) {
        std::memcpy(to, region.at, region.size);
        to += region.size;
    }
}

}  // namespace

FirmwareStatics firmwareStatics() noexcept
{
    return {std::begin(kMutableStatics), std::end(kMutableStatics)};
}

void restoreFirmwareStatics()
{
    const unsigned char *from = powerUpImage;
    for (const FirmwareStatic &region : kMutableStatics) {
        std::memcpy(region.at, from, region.size);
        from += region.size;
    }
}
