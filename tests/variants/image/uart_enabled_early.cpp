// Seeded fault: the UART enabled before its divisors and line control are written, which the part
// allows only while it is disabled. The model's UART works all the same: only the rule catches it.
#include "board_config.h"
#include "platform/mspm0c110x/access.h"

namespace {
const DL_UART_Main_ClockConfig kClock = {DL_UART_CLOCK_BUSCLK, DL_UART_CLOCK_DIVIDE_RATIO_1};
}  // namespace

extern "C" void SYSCFG_DL_UART_0_init(void)
{
    using namespace mspm0;
    DL_UART_setClockConfig(UART0, &kClock);
    DL_UART_enable(UART0);  // too early: transmit and receive are on from reset
    const uint32_t base = baseOf(UART0);
    hw_write32(base + uart::LCRH, static_cast<uint32_t>(DL_UART_WORD_LENGTH_8_BITS));
    DL_UART_setBaudRateDivisor(UART0, BOARD_UART0_BAUD_INTEGER, BOARD_UART0_BAUD_FRACTION);
}
