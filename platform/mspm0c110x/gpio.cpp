// GPIO port and pin multiplexer as register writes.
#include "platform/gpio.h"

#include "platform/mspm0c110x/access.h"

using namespace mspm0;

namespace {
// Entry 3 lies at 0x40428000 + 12 = 0x4042800C.
uint32_t pincmAddress(uint32_t pincm) { return kIomuxBase + iomux::pincmOffset(pincm); }
}  // namespace

void DL_GPIO_reset(GPIO_Regs *gpio) { resetPeripheral(baseOf(gpio)); }

void DL_GPIO_enablePower(GPIO_Regs *gpio) { powerPeripheral(baseOf(gpio)); }

void DL_GPIO_initPeripheralOutputFunction(uint32_t pincm, uint32_t function)
{
    // Writes the whole entry, so pulls, inversion and input enable from an earlier setup are
    // cleared.
    hw_write32(pincmAddress(pincm), iomux::PC | (function & iomux::PF_MASK));
}

void DL_GPIO_initPeripheralInputFunction(uint32_t pincm, uint32_t function)
{
    hw_write32(pincmAddress(pincm), iomux::PC | iomux::INENA | (function & iomux::PF_MASK));
}

void DL_GPIO_initDigitalOutput(uint32_t pincm) { hw_write32(pincmAddress(pincm), iomux::PC | iomux::PF_GPIO); }

// Only 1 bits act in a set register, so other pins keep their level without a read first. Set the
// latch before enabling the output, or the pin may start low.
void DL_GPIO_setPins(GPIO_Regs *gpio, uint32_t pins) { hw_write32(baseOf(gpio) + gpio::DOUTSET31_0, pins); }

void DL_GPIO_enableOutput(GPIO_Regs *gpio, uint32_t pins) { hw_write32(baseOf(gpio) + gpio::DOESET31_0, pins); }
