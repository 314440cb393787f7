// Board configuration: power, pins, clock, UART0 and SPI0 of this one board, fixed at build time.
//
// The six functions have C linkage and weak definitions in board_config.cpp, so a strong
// definition of any of them takes its place, written in C or in C++ that includes this header.
#ifndef BOARD_CONFIG_H
#define BOARD_CONFIG_H

#include "platform/gpio.h"
#include "platform/sysctl.h"
#include "platform/uart.h"

// Clock and line rates. MCLK is the oscillator at its base frequency, undivided; UART0 and SPI0
// run from it, and their divisors below follow from these rates at compile time.
#define BOARD_MCLK_HZ PLATFORM_SYSOSC_BASE_HZ
#define BOARD_UART0_BAUD_RATE 9600u
#define BOARD_UART0_OVERSAMPLING DL_UART_OVERSAMPLING_RATE_16X
#define BOARD_UART0_SAMPLES_PER_BIT 16u  // what BOARD_UART0_OVERSAMPLING selects
#define BOARD_SPI0_BIT_RATE 1000000u

// UART0 baud divisor MCLK / (16 x baud) in 64ths, rounded: integer part and fraction.
#define BOARD_UART0_BAUD_DIVISOR_64THS \
    ((2ull * 64u * BOARD_MCLK_HZ / (1ull * BOARD_UART0_SAMPLES_PER_BIT * BOARD_UART0_BAUD_RATE) + 1u) / 2u)
#define BOARD_UART0_BAUD_INTEGER ((uint32_t)(BOARD_UART0_BAUD_DIVISOR_64THS / 64u))
#define BOARD_UART0_BAUD_FRACTION ((uint32_t)(BOARD_UART0_BAUD_DIVISOR_64THS % 64u))
// SPI0 serial clock divider: bit rate = MCLK / (2 x (1 + divider)), rounded to the nearest rate.
#define BOARD_SPI0_SERIAL_CLOCK_DIVIDER \
    ((uint32_t)((BOARD_MCLK_HZ + BOARD_SPI0_BIT_RATE) / (2u * BOARD_SPI0_BIT_RATE) - 1u))

// Pin assignments: the PINCM entry of each pin and the function number it selects there.
#define BOARD_UART0_TX_PINCM IOMUX_PINCM28  // PA27
#define BOARD_UART0_TX_FUNCTION 5
#define BOARD_UART0_RX_PINCM IOMUX_PINCM27  // PA26, enabled but never read
#define BOARD_UART0_RX_FUNCTION 3
#define BOARD_SPI0_SCLK_PINCM IOMUX_PINCM12  // PA11
#define BOARD_SPI0_SCLK_FUNCTION 3
#define BOARD_SPI0_PICO_PINCM IOMUX_PINCM19  // PA18
#define BOARD_SPI0_PICO_FUNCTION 3
#define BOARD_SPI0_POCI_PINCM IOMUX_PINCM5  // PA4
#define BOARD_SPI0_POCI_FUNCTION 3

// The four static-high outputs are GPIO pins (function 1), driven high once at start-up.
#define BOARD_HIGH_PA2_PINCM IOMUX_PINCM3
#define BOARD_HIGH_PA23_PINCM IOMUX_PINCM24
#define BOARD_HIGH_PA17_PINCM IOMUX_PINCM18
#define BOARD_HIGH_PA28_PINCM IOMUX_PINCM29
#define BOARD_HIGH_FUNCTION 1
#define BOARD_STATIC_HIGH_PINS (DL_GPIO_PIN_2 | DL_GPIO_PIN_17 | DL_GPIO_PIN_23 | DL_GPIO_PIN_28)  // 0x10820004

#ifdef __cplusplus
extern "C" {
#endif

// Brings the board into its configured state; called once by main before anything else.
void SYSCFG_DL_init(void);
// Resets and powers GPIOA, UART0 and SPI0, then waits for them to settle.
void SYSCFG_DL_initPower(void);
// Assigns the nine pins and drives the static-high outputs high.
void SYSCFG_DL_GPIO_init(void);
// Brown-out level, oscillator frequency and CPU clock divider.
void SYSCFG_DL_SYSCTL_init(void);
// UART0: BOARD_UART0_BAUD_RATE, 8N1, no flow control.
void SYSCFG_DL_UART_0_init(void);
// SPI0: controller at BOARD_SPI0_BIT_RATE, clock idle high, first-edge sampling, 8-bit frames LSB first.
void SYSCFG_DL_SPI_0_init(void);

#ifdef __cplusplus
}
#endif

#endif
