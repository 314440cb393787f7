// Fixture of the simulated-board tests: the one board behind the register seam, freshly powered
// on, and its wiring undone afterwards so that no test leaks a device or a hook into the next.
#ifndef TESTS_PLATFORM_SIM_SIM_FIXTURE_H
#define TESTS_PLATFORM_SIM_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include "firmware/board/board_config.h"
#include "platform/mspm0c110x/regs.h"
#include "platform/sim/board.h"
#include "platform/spi.h"
#include "platform/uart.h"

class SimBoard : public ::testing::Test {
protected:
    void SetUp() override { b.powerOnReset(); }
    void TearDown() override
    {
        b.spi().attach(nullptr);
        b.spi().setFloatingHigh(true);
        b.uart().setObserver(nullptr);
        b.setDelayHook(nullptr);
        b.gpio().setInputLevels(0);
    }

    // SPI0 through the register layer as a bus-clocked controller.
    static void configureSpi(uint32_t scr, DL_SPI_FRAME_FORMAT format = DL_SPI_FRAME_FORMAT_MOTO3_POL1_PHA0,
                             DL_SPI_BIT_ORDER order = DL_SPI_BIT_ORDER_LSB_FIRST,
                             DL_SPI_CLOCK_DIVIDE_RATIO ratio = DL_SPI_CLOCK_DIVIDE_RATIO_1)
    {
        DL_SPI_reset(SPI0);
        DL_SPI_enablePower(SPI0);
        const DL_SPI_ClockConfig clock = {DL_SPI_CLOCK_BUSCLK, ratio};
        DL_SPI_setClockConfig(SPI0, &clock);
        const DL_SPI_Config config = {DL_SPI_MODE_CONTROLLER, format, DL_SPI_PARITY_NONE,
                                      DL_SPI_DATA_SIZE_8,     order,  DL_SPI_CHIP_SELECT_0};
        DL_SPI_init(SPI0, &config);
        DL_SPI_setBitRateSerialClockDivider(SPI0, scr);
        DL_SPI_enable(SPI0);
    }

    // UART0 through the register layer on the bus clock, transmitter and receiver on.
    static void configureUart(uint32_t ibrd, uint32_t fbrd,
                              DL_UART_OVERSAMPLING_RATE rate = DL_UART_OVERSAMPLING_RATE_16X,
                              DL_UART_CLOCK_DIVIDE_RATIO ratio = DL_UART_CLOCK_DIVIDE_RATIO_1,
                              DL_UART_WORD_LENGTH length = DL_UART_WORD_LENGTH_8_BITS,
                              DL_UART_PARITY parity = DL_UART_PARITY_NONE,
                              DL_UART_STOP_BITS stop = DL_UART_STOP_BITS_ONE)
    {
        DL_UART_reset(UART0);
        DL_UART_enablePower(UART0);
        const DL_UART_ClockConfig clock = {DL_UART_CLOCK_BUSCLK, ratio};
        DL_UART_setClockConfig(UART0, &clock);
        const DL_UART_Config config = {
            DL_UART_MODE_NORMAL, DL_UART_DIRECTION_TX_RX, DL_UART_FLOW_CONTROL_NONE, parity, length, stop};
        DL_UART_init(UART0, &config);
        DL_UART_setOversampling(UART0, rate);
        DL_UART_setBaudRateDivisor(UART0, ibrd, fbrd);
        DL_UART_enable(UART0);
    }

    simboard::Board &b = simboard::board();
};

#endif
