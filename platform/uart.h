// UART operations: configuration records, set-up and the transmit data register.
#ifndef PLATFORM_UART_H
#define PLATFORM_UART_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opaque register block of one UART; only the implementation knows its layout.
typedef struct UART_Regs UART_Regs;

// The UART that carries the distance lines.
extern UART_Regs *const UART0;

// The constants below are the values of the register fields they select.
typedef enum { DL_UART_CLOCK_LFCLK = 0x2, DL_UART_CLOCK_MFCLK = 0x4, DL_UART_CLOCK_BUSCLK = 0x8 } DL_UART_CLOCK;

typedef enum {
    DL_UART_CLOCK_DIVIDE_RATIO_1 = 0,
    DL_UART_CLOCK_DIVIDE_RATIO_2 = 1,
    DL_UART_CLOCK_DIVIDE_RATIO_4 = 3,
    DL_UART_CLOCK_DIVIDE_RATIO_8 = 7
} DL_UART_CLOCK_DIVIDE_RATIO;

typedef enum { DL_UART_MODE_NORMAL = 0 } DL_UART_MODE;

typedef enum {
    DL_UART_DIRECTION_NONE = 0,
    DL_UART_DIRECTION_RX = 0x08,
    DL_UART_DIRECTION_TX = 0x10,
    DL_UART_DIRECTION_TX_RX = 0x18
} DL_UART_DIRECTION;

typedef enum {
    DL_UART_FLOW_CONTROL_NONE = 0,
    DL_UART_FLOW_CONTROL_RTS = 0x2000,
    DL_UART_FLOW_CONTROL_CTS = 0x4000,
    DL_UART_FLOW_CONTROL_RTS_CTS = 0x6000
} DL_UART_FLOW_CONTROL;

typedef enum { DL_UART_PARITY_NONE = 0, DL_UART_PARITY_ODD = 0x2, DL_UART_PARITY_EVEN = 0x6 } DL_UART_PARITY;

typedef enum {
    DL_UART_WORD_LENGTH_5_BITS = 0x00,
    DL_UART_WORD_LENGTH_6_BITS = 0x10,
    DL_UART_WORD_LENGTH_7_BITS = 0x20,
    DL_UART_WORD_LENGTH_8_BITS = 0x30
} DL_UART_WORD_LENGTH;

typedef enum { DL_UART_STOP_BITS_ONE = 0, DL_UART_STOP_BITS_TWO = 0x8 } DL_UART_STOP_BITS;

typedef enum {
    DL_UART_OVERSAMPLING_RATE_16X = 0,
    DL_UART_OVERSAMPLING_RATE_8X = 0x8000,
    DL_UART_OVERSAMPLING_RATE_3X = 0x10000
} DL_UART_OVERSAMPLING_RATE;

typedef struct {
    DL_UART_CLOCK clockSel;
    DL_UART_CLOCK_DIVIDE_RATIO divideRatio;
} DL_UART_ClockConfig;
typedef DL_UART_ClockConfig DL_UART_Main_ClockConfig;

typedef struct {
    DL_UART_MODE mode;
    DL_UART_DIRECTION direction;
    DL_UART_FLOW_CONTROL flowControl;
    DL_UART_PARITY parity;
    DL_UART_WORD_LENGTH wordLength;
    DL_UART_STOP_BITS stopBits;
} DL_UART_Config;
typedef DL_UART_Config DL_UART_Main_Config;

// Puts the UART back into its reset state.
void DL_UART_reset(UART_Regs *uart);
// Powers the UART; its registers respond after a 16-cycle settling wait.
void DL_UART_enablePower(UART_Regs *uart);
// Selects the functional clock source and its divider.
void DL_UART_setClockConfig(UART_Regs *uart, const DL_UART_ClockConfig *config);
// Disables the UART, then sets mode, direction, flow control, parity, word length and stop bits.
void DL_UART_init(UART_Regs *uart, const DL_UART_Config *config);
// Sets the number of samples per bit.
void DL_UART_setOversampling(UART_Regs *uart, DL_UART_OVERSAMPLING_RATE rate);
// Sets the baud divisors (fraction in 64ths); they take effect before this returns.
void DL_UART_setBaudRateDivisor(UART_Regs *uart, uint32_t integerDivisor, uint32_t fractionalDivisor);
// Lets the UART run.
void DL_UART_enable(UART_Regs *uart);
// Writes one byte to the transmitter at once, without waiting for room.
void DL_UART_transmitData(UART_Regs *uart, uint8_t data);

#ifdef __cplusplus
}
#endif

#endif
