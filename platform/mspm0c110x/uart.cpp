// UART as register writes.
#include "platform/uart.h"

#include "platform/mspm0c110x/access.h"

using namespace mspm0;

// Works through the shared power and reset block, as powering does, not through UART settings of
// its own.
void DL_UART_reset(UART_Regs *uart) { resetPeripheral(baseOf(uart)); }

void DL_UART_enablePower(UART_Regs *uart) { powerPeripheral(baseOf(uart)); }

void DL_UART_setClockConfig(UART_Regs *uart, const DL_UART_ClockConfig *config)
{
    const uint32_t base = baseOf(uart);
    hw_write32(base + uart::CLKSEL, static_cast<uint32_t>(config->clockSel));
    hw_write32(base + uart::CLKDIV, static_cast<uint32_t>(config->divideRatio) & uart::CLKDIV_RATIO_MASK);
}

void DL_UART_init(UART_Regs *uart, const DL_UART_Config *config)
{
    const uint32_t base = baseOf(uart);
    // The line settings may only change while the UART is disabled.
    updateField(base + uart::CTL0, uart::CTL0_ENABLE, 0);
    // ENABLE is in the mask but not among the values set from the configuration, so the UART is
    // left off and DL_UART_enable has to follow. Direction and flow control bits from an earlier
    // setup are cleared here too.
    updateField(base + uart::CTL0,
                uart::CTL0_ENABLE | uart::CTL0_MODE_MASK | uart::CTL0_RXE | uart::CTL0_TXE | uart::CTL0_RTSEN |
                    uart::CTL0_CTSEN,
                static_cast<uint32_t>(config->mode) | static_cast<uint32_t>(config->direction) |
                    static_cast<uint32_t>(config->flowControl));
    updateField(base + uart::LCRH, uart::LCRH_PEN | uart::LCRH_EPS | uart::LCRH_STP2 | uart::LCRH_WLEN_MASK,
                static_cast<uint32_t>(config->parity) | static_cast<uint32_t>(config->wordLength) |
                    static_cast<uint32_t>(config->stopBits));
}

void DL_UART_setOversampling(UART_Regs *uart, DL_UART_OVERSAMPLING_RATE rate)
{
    // DL_UART_init leaves the HSE field out of its mask, so a rate set before it survives. The
    // UART is not stopped here, so set the rate before enabling.
    updateField(baseOf(uart) + uart::CTL0, uart::CTL0_HSE_MASK, static_cast<uint32_t>(rate));
}

void DL_UART_setBaudRateDivisor(UART_Regs *uart, uint32_t integerDivisor, uint32_t fractionalDivisor)
{
    const uint32_t base = baseOf(uart);
    // Both divisors are cut to their fields: excess high bits are dropped without an error.
    hw_write32(base + uart::IBRD, integerDivisor & uart::IBRD_MASK);
    hw_write32(base + uart::FBRD, fractionalDivisor & uart::FBRD_MASK);
    // New divisors take effect only at the next write of LCRH.
    hw_write32(base + uart::LCRH, hw_read32(base + uart::LCRH));
}

void DL_UART_enable(UART_Regs *uart) { updateField(baseOf(uart) + uart::CTL0, uart::CTL0_ENABLE, uart::CTL0_ENABLE); }

// Neither waits nor checks for room in the transmitter; pacing is up to the caller.
void DL_UART_transmitData(UART_Regs *uart, uint8_t data) { hw_write32(baseOf(uart) + uart::TXDATA, data); }
