// Seeded fault: a baud divisor of 149 where 156 belongs (about 10,050 baud).
#include "board_config.h"

namespace {
const DL_UART_Main_ClockConfig kClock = {DL_UART_CLOCK_BUSCLK, DL_UART_CLOCK_DIVIDE_RATIO_1};
const DL_UART_Main_Config kLine = {
    DL_UART_MODE_NORMAL, DL_UART_DIRECTION_TX_RX,    DL_UART_FLOW_CONTROL_NONE,
    DL_UART_PARITY_NONE, DL_UART_WORD_LENGTH_8_BITS, DL_UART_STOP_BITS_ONE,
};
}  // namespace

extern "C" void SYSCFG_DL_UART_0_init(void)
{
    DL_UART_setClockConfig(UART0, &kClock);
    DL_UART_init(UART0, &kLine);
    DL_UART_setOversampling(UART0, BOARD_UART0_OVERSAMPLING);
    // Each bit comes out about 4.5% short, so by the ninth bit the line runs some 0.4 bit ahead of
    // a 9600 baud receiver.
    DL_UART_setBaudRateDivisor(UART0, 149, BOARD_UART0_BAUD_FRACTION);
    // Enabled last: the part takes divisors and line control only while disabled.
    DL_UART_enable(UART0);
}
