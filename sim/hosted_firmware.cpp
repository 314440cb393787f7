// Power-up values of the firmware's statics, kept from before any code of the program ran.
#include "sim/hosted_firmware.h"

#include <cstddef>
#include <cstring>

#include "sonvira.h"

namespace {

struct Region {
    void *at;
    std::size_t size;
};

// Every global the firmware writes; the const command codes, sync byte and the like are not here.
constexpr Region kMutableStatics[] = {
    {&uartAddr, sizeof uartAddr},
    {&numObj, sizeof numObj},
    {&regAddr, sizeof regAddr},
    {&regData, sizeof regData},
    {sonviraEepromImage, sizeof sonviraEepromImage},
    {sonviraThresholdImage, sizeof sonviraThresholdImage},
    {misoBuf, sizeof misoBuf},
    {ChecksumInput, sizeof ChecksumInput},
    {ultraMeasResult, sizeof ultraMeasResult},
    {&distance, sizeof distance},
};

constexpr std::size_t totalSize() noexcept
{
    std::size_t total = 0;
    for (const Region &region : kMutableStatics) total += region.size;
    return total;
}

unsigned char powerUpImage[totalSize()];

// The firmware's statics are constant-initialised, so they hold their power-up values before any
// dynamic initialiser runs; this one runs ahead of the ordinary ones.
__attribute__((constructor(101))) void takePowerUpSnapshot()
{
    unsigned char *to = powerUpImage;
    for (const Region &region : kMutableStatics) {
        std::memcpy(to, region.at, region.size);
        to += region.size;
    }
}

}  // namespace

void restoreFirmwareStatics()
{
    const unsigned char *from = powerUpImage;
    for (const Region &region : kMutableStatics) {
        std::memcpy(region.at, from, region.size);
        from += region.size;
    }
}
