// Board configuration: the fixed settings of this board as calls into the platform layer.
#include "board_config.h"

#include "platform/delay.h"
#include "platform/gpio.h"
#include "platform/spi.h"
#include "platform/sysctl.h"
#include "platform/uart.h"

#define BOARD_WEAK __attribute__((weak))

static const DL_UART_Main_ClockConfig gUART_0ClockConfig = {
    DL_UART_CLOCK_BUSCLK,
    DL_UART_CLOCK_DIVIDE_RATIO_1,
};

static const DL_UART_Main_Config gUART_0Config = {
    DL_UART_MODE_NORMAL, DL_UART_DIRECTION_TX_RX,    DL_UART_FLOW_CONTROL_NONE,
    DL_UART_PARITY_NONE, DL_UART_WORD_LENGTH_8_BITS, DL_UART_STOP_BITS_ONE,
};

static const DL_SPI_ClockConfig gSPI_0_clockConfig = {
    DL_SPI_CLOCK_BUSCLK,
    DL_SPI_CLOCK_DIVIDE_RATIO_1,
};

// LSB first: every byte on the ultrasonic chip's link travels bit 0 first.
static const DL_SPI_Config gSPI_0_config = {
    DL_SPI_MODE_CONTROLLER, DL_SPI_FRAME_FORMAT_MOTO3_POL1_PHA0, DL_SPI_PARITY_NONE,
    DL_SPI_DATA_SIZE_8,     DL_SPI_BIT_ORDER_LSB_FIRST,
    DL_SPI_CHIP_SELECT_0,  // the 3-wire format drives no chip select
};

// The rates the divisors give, in percent of the rates asked for. The divisor is the rounded
// integer the register takes, so its division stays integral.
// NOLINTBEGIN(bugprone-integer-division)
constexpr double kUart0BaudPercent = 100.0 * BOARD_MCLK_HZ /
                                     (BOARD_UART0_SAMPLES_PER_BIT * (BOARD_UART0_BAUD_DIVISOR_64THS / 64.0)) /
                                     BOARD_UART0_BAUD_RATE;
// NOLINTEND(bugprone-integer-division)
constexpr double kSpi0BitRatePercent =
    100.0 * BOARD_MCLK_HZ / (2.0 * (1 + BOARD_SPI0_SERIAL_CLOCK_DIVIDER)) / BOARD_SPI0_BIT_RATE;
static_assert(kUart0BaudPercent > 99.0 && kUart0BaudPercent < 101.0, "UART0 baud rate off by 1 % or more");
static_assert(kSpi0BitRatePercent > 99.0 && kSpi0BitRatePercent < 101.0, "SPI0 bit rate off by 1 % or more");

static const uint32_t kPowerSettleCycles = 16;

BOARD_WEAK void SYSCFG_DL_init(void)
{
    SYSCFG_DL_initPower();
    SYSCFG_DL_GPIO_init();
    SYSCFG_DL_SYSCTL_init();
    SYSCFG_DL_UART_0_init();
    SYSCFG_DL_SPI_0_init();
}

BOARD_WEAK void SYSCFG_DL_initPower(void)
{
    DL_GPIO_reset(GPIOA);
    DL_UART_reset(UART0);
    DL_SPI_reset(SPI0);
    DL_GPIO_enablePower(GPIOA);
    DL_UART_enablePower(UART0);
    DL_SPI_enablePower(SPI0);
    DL_Common_delayCycles(kPowerSettleCycles);
}

BOARD_WEAK void SYSCFG_DL_GPIO_init(void)
{
    DL_GPIO_initPeripheralOutputFunction(BOARD_UART0_TX_PINCM, BOARD_UART0_TX_FUNCTION);
    DL_GPIO_initPeripheralInputFunction(BOARD_UART0_RX_PINCM, BOARD_UART0_RX_FUNCTION);
    DL_GPIO_initPeripheralOutputFunction(BOARD_SPI0_SCLK_PINCM, BOARD_SPI0_SCLK_FUNCTION);
    DL_GPIO_initPeripheralOutputFunction(BOARD_SPI0_PICO_PINCM, BOARD_SPI0_PICO_FUNCTION);
    DL_GPIO_initPeripheralInputFunction(BOARD_SPI0_POCI_PINCM, BOARD_SPI0_POCI_FUNCTION);
    DL_GPIO_initDigitalOutput(BOARD_HIGH_PA2_PINCM);
    DL_GPIO_initDigitalOutput(BOARD_HIGH_PA23_PINCM);
    DL_GPIO_initDigitalOutput(BOARD_HIGH_PA17_PINCM);
    DL_GPIO_initDigitalOutput(BOARD_HIGH_PA28_PINCM);
    // Latch high before the drivers come on, so the outputs never drive low.
    DL_GPIO_setPins(GPIOA, BOARD_STATIC_HIGH_PINS);
    DL_GPIO_enableOutput(GPIOA, BOARD_STATIC_HIGH_PINS);
}

BOARD_WEAK void SYSCFG_DL_SYSCTL_init(void)
{
    DL_SYSCTL_setBORThreshold(DL_SYSCTL_BOR_THRESHOLD_LEVEL_0);
    DL_SYSCTL_setSYSOSCFreq(DL_SYSCTL_SYSOSC_FREQ_BASE);
    DL_SYSCTL_setMCLKDivider(DL_SYSCTL_MCLK_DIVIDER_DISABLE);
}

BOARD_WEAK void SYSCFG_DL_UART_0_init(void)
{
    DL_UART_setClockConfig(UART0, &gUART_0ClockConfig);
    DL_UART_init(UART0, &gUART_0Config);
    DL_UART_setOversampling(UART0, BOARD_UART0_OVERSAMPLING);
    DL_UART_setBaudRateDivisor(UART0, BOARD_UART0_BAUD_INTEGER, BOARD_UART0_BAUD_FRACTION);
    DL_UART_enable(UART0);
}

BOARD_WEAK void SYSCFG_DL_SPI_0_init(void)
{
    DL_SPI_setClockConfig(SPI0, &gSPI_0_clockConfig);
    DL_SPI_init(SPI0, &gSPI_0_config);
    DL_SPI_setBitRateSerialClockDivider(SPI0, BOARD_SPI0_SERIAL_CLOCK_DIVIDER);
    DL_SPI_setFIFOThreshold(SPI0, DL_SPI_RX_FIFO_LEVEL_1_2_FULL, DL_SPI_TX_FIFO_LEVEL_1_2_EMPTY);
    DL_SPI_enable(SPI0);
}
