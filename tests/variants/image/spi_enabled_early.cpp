// Seeded fault: the SPI enabled before its clock divisor and FIFO thresholds are written, against
// the family's rule of configuring it disabled. The model's SPI works all the same.
#include "board_config.h"
#include "platform/spi.h"

namespace {
const DL_SPI_ClockConfig kClock = {DL_SPI_CLOCK_BUSCLK, DL_SPI_CLOCK_DIVIDE_RATIO_1};
const DL_SPI_Config kConfig = {
    DL_SPI_MODE_CONTROLLER, DL_SPI_FRAME_FORMAT_MOTO3_POL1_PHA0, DL_SPI_PARITY_NONE,
    DL_SPI_DATA_SIZE_8,     DL_SPI_BIT_ORDER_LSB_FIRST,          DL_SPI_CHIP_SELECT_0,
};
}  // namespace

extern "C" void SYSCFG_DL_SPI_0_init(void)
{
    DL_SPI_setClockConfig(SPI0, &kClock);
    DL_SPI_init(SPI0, &kConfig);
    DL_SPI_enable(SPI0);  // too early
    DL_SPI_setBitRateSerialClockDivider(SPI0, BOARD_SPI0_SERIAL_CLOCK_DIVIDER);
    DL_SPI_setFIFOThreshold(SPI0, DL_SPI_RX_FIFO_LEVEL_1_2_FULL, DL_SPI_TX_FIFO_LEVEL_1_2_EMPTY);
}
