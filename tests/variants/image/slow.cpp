// An image of the same firmware as another team might write it: it computes about 6,000 cycles a
// pass more outside the delay routine, and writes the UART's divisors before its line control
// (the line-control write latches them), all while the UART is disabled.
#include "board_config.h"
#include "platform/delay.h"
#include "variant.h"

namespace {

volatile uint32_t sink;
constexpr uint32_t kComputePasses = 667;  // 6,000 cycles and a little more, as the emulator counts them

// About 9 cycles a pass of loads, adds and stores: compute, not a wait the emulator recognises.
__attribute__((noinline)) void compute(uint32_t passes)
{
    for (uint32_t i = 0; i < passes; ++i) sink = sink + i;
}

const DL_UART_Main_ClockConfig kClock = {DL_UART_CLOCK_BUSCLK, DL_UART_CLOCK_DIVIDE_RATIO_1};
const DL_UART_Main_Config kLine = {
    DL_UART_MODE_NORMAL, DL_UART_DIRECTION_TX_RX,    DL_UART_FLOW_CONTROL_NONE,
    DL_UART_PARITY_NONE, DL_UART_WORD_LENGTH_8_BITS, DL_UART_STOP_BITS_ONE,
};

}  // namespace

extern "C" void variantPassWait(uint32_t cycles)
{
    compute(kComputePasses);
    DL_Common_delayCycles(cycles);
}

extern "C" void SYSCFG_DL_UART_0_init(void)
{
    DL_UART_setClockConfig(UART0, &kClock);
    DL_UART_setOversampling(UART0, BOARD_UART0_OVERSAMPLING);
    DL_UART_setBaudRateDivisor(UART0, BOARD_UART0_BAUD_INTEGER, BOARD_UART0_BAUD_FRACTION);
    DL_UART_init(UART0, &kLine);
    DL_UART_enable(UART0);
}
