// What the simulated SPI controller talks to: a device that answers each byte with one byte.
#ifndef PLATFORM_SIM_SPI_DEVICE_H
#define PLATFORM_SIM_SPI_DEVICE_H

#include <cstdint>

namespace simboard {

// The bus mode a device expects; a controller configured otherwise corrupts what the device sees.
struct SpiDeviceMode {
    bool clockIdleHigh = true;      // clock polarity 1
    bool sampleSecondEdge = false;  // phase 0: data sampled on the first edge
    bool lsbFirst = true;
};

class SpiDevice {
public:
    virtual ~SpiDevice() = default;
    virtual SpiDeviceMode mode() const { return {}; }
    // One full-duplex byte starting at virtual time `seconds`: `mosi` as the device assembled it
    // from the wire in its own bit order; returns the byte it drives onto controller-in meanwhile.
    virtual uint8_t exchange(uint8_t mosi, double seconds) = 0;
};

}  // namespace simboard

#endif
