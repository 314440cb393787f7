// SPI operations: configuration records, set-up and the data registers.
#ifndef PLATFORM_SPI_H
#define PLATFORM_SPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opaque register block of one SPI; only the implementation knows its layout.
typedef struct SPI_Regs SPI_Regs;

// The SPI that carries the link to the ultrasonic chip.
extern SPI_Regs *const SPI0;

// The constants below are the values of the register fields they select.
typedef enum { DL_SPI_CLOCK_BUSCLK = 0x8 } DL_SPI_CLOCK;

typedef enum {
    DL_SPI_CLOCK_DIVIDE_RATIO_1 = 0,
    DL_SPI_CLOCK_DIVIDE_RATIO_2 = 1,
    DL_SPI_CLOCK_DIVIDE_RATIO_4 = 3,
    DL_SPI_CLOCK_DIVIDE_RATIO_8 = 7
} DL_SPI_CLOCK_DIVIDE_RATIO;

typedef enum { DL_SPI_MODE_PERIPHERAL = 0, DL_SPI_MODE_CONTROLLER = 0x4 } DL_SPI_MODE;

// Motorola frames: 3-wire has no chip select; POL is the idle clock level, PHA 0 samples on the first edge.
typedef enum {
    DL_SPI_FRAME_FORMAT_MOTO3_POL0_PHA0 = 0x000,
    DL_SPI_FRAME_FORMAT_MOTO3_POL1_PHA0 = 0x100,
    DL_SPI_FRAME_FORMAT_MOTO3_POL0_PHA1 = 0x200,
    DL_SPI_FRAME_FORMAT_MOTO3_POL1_PHA1 = 0x300,
    DL_SPI_FRAME_FORMAT_MOTO4_POL0_PHA0 = 0x020,
    DL_SPI_FRAME_FORMAT_MOTO4_POL1_PHA0 = 0x120,
    DL_SPI_FRAME_FORMAT_MOTO4_POL0_PHA1 = 0x220,
    DL_SPI_FRAME_FORMAT_MOTO4_POL1_PHA1 = 0x320
} DL_SPI_FRAME_FORMAT;

typedef enum { DL_SPI_PARITY_NONE = 0, DL_SPI_PARITY_ODD = 0x20, DL_SPI_PARITY_EVEN = 0x60 } DL_SPI_PARITY;

// Data size field: bits per frame minus one.
typedef enum { DL_SPI_DATA_SIZE_4 = 3, DL_SPI_DATA_SIZE_8 = 7, DL_SPI_DATA_SIZE_16 = 15 } DL_SPI_DATA_SIZE;

typedef enum { DL_SPI_BIT_ORDER_LSB_FIRST = 0, DL_SPI_BIT_ORDER_MSB_FIRST = 0x10 } DL_SPI_BIT_ORDER;

typedef enum {
    DL_SPI_CHIP_SELECT_0 = 0,
    DL_SPI_CHIP_SELECT_NONE = 0,
    DL_SPI_CHIP_SELECT_1 = 0x1000,
    DL_SPI_CHIP_SELECT_2 = 0x2000,
    DL_SPI_CHIP_SELECT_3 = 0x3000
} DL_SPI_CHIP_SELECT;

typedef enum {
    DL_SPI_RX_FIFO_LEVEL_ONE_FRAME = 0x00,
    DL_SPI_RX_FIFO_LEVEL_1_4_FULL = 0x08,
    DL_SPI_RX_FIFO_LEVEL_1_2_FULL = 0x10,
    DL_SPI_RX_FIFO_LEVEL_3_4_FULL = 0x18,
    DL_SPI_RX_FIFO_LEVEL_FULL = 0x20
} DL_SPI_RX_FIFO_LEVEL;

typedef enum {
    DL_SPI_TX_FIFO_LEVEL_EMPTY = 0,
    DL_SPI_TX_FIFO_LEVEL_3_4_EMPTY = 1,
    DL_SPI_TX_FIFO_LEVEL_1_2_EMPTY = 2,
    DL_SPI_TX_FIFO_LEVEL_1_4_EMPTY = 3,
    DL_SPI_TX_FIFO_LEVEL_ONE_FRAME = 4
} DL_SPI_TX_FIFO_LEVEL;

typedef struct {
    DL_SPI_CLOCK clockSel;
    DL_SPI_CLOCK_DIVIDE_RATIO divideRatio;
} DL_SPI_ClockConfig;

typedef struct {
    DL_SPI_MODE mode;
    DL_SPI_FRAME_FORMAT frameFormat;
    DL_SPI_PARITY parity;
    DL_SPI_DATA_SIZE dataSize;
    DL_SPI_BIT_ORDER bitOrder;
    DL_SPI_CHIP_SELECT chipSelectPin;
} DL_SPI_Config;

// Puts the SPI back into its reset state.
void DL_SPI_reset(SPI_Regs *spi);
// Powers the SPI; its registers respond after a 16-cycle settling wait.
void DL_SPI_enablePower(SPI_Regs *spi);
// Selects the functional clock source and its divider.
void DL_SPI_setClockConfig(SPI_Regs *spi, const DL_SPI_ClockConfig *config);
// Sets frame format, chip select, data size, bit order, parity and controller mode (SPI stays disabled).
void DL_SPI_init(SPI_Regs *spi, const DL_SPI_Config *config);
// Sets the serial clock divider: bit rate = SPI clock / (2 x (1 + scr)).
void DL_SPI_setBitRateSerialClockDivider(SPI_Regs *spi, uint32_t scr);
// Stores the receive and transmit FIFO interrupt thresholds.
void DL_SPI_setFIFOThreshold(SPI_Regs *spi, DL_SPI_RX_FIFO_LEVEL rxThreshold, DL_SPI_TX_FIFO_LEVEL txThreshold);
// Lets the SPI run.
void DL_SPI_enable(SPI_Regs *spi);
// Writes one byte to the transmit FIFO at once, without waiting for room.
void DL_SPI_transmitData8(SPI_Regs *spi, uint8_t data);
// Reads one byte from the receive FIFO at once, without waiting for data.
uint8_t DL_SPI_receiveData8(SPI_Regs *spi);

#ifdef __cplusplus
}
#endif

#endif
