// Prints what one measurement pass costs on the simulated board: the register accesses and
// waits of a pass (frames on SPI0, the readout, a 37-character line on UART0), repeated.
#include <chrono>
#include <cstdio>

#include "platform/delay.h"
#include "platform/sim/board.h"
#include "platform/spi.h"
#include "platform/uart.h"

namespace {

// Answers every byte with its complement.
class Complement : public simboard::SpiDevice {
public:
    uint8_t exchange(uint8_t mosi, double) override { return static_cast<uint8_t>(~mosi); }
};

void configure()
{
    DL_UART_reset(UART0);
    DL_SPI_reset(SPI0);
    DL_UART_enablePower(UART0);
    DL_SPI_enablePower(SPI0);
    const DL_UART_ClockConfig uartClock = {DL_UART_CLOCK_BUSCLK, DL_UART_CLOCK_DIVIDE_RATIO_1};
    const DL_UART_Config uartConfig = {DL_UART_MODE_NORMAL, DL_UART_DIRECTION_TX_RX,    DL_UART_FLOW_CONTROL_NONE,
                                       DL_UART_PARITY_NONE, DL_UART_WORD_LENGTH_8_BITS, DL_UART_STOP_BITS_ONE};
    DL_UART_setClockConfig(UART0, &uartClock);
    DL_UART_init(UART0, &uartConfig);
    DL_UART_setBaudRateDivisor(UART0, 156, 16);
    DL_UART_enable(UART0);
    const DL_SPI_ClockConfig spiClock = {DL_SPI_CLOCK_BUSCLK, DL_SPI_CLOCK_DIVIDE_RATIO_1};
    const DL_SPI_Config spiConfig = {DL_SPI_MODE_CONTROLLER, DL_SPI_FRAME_FORMAT_MOTO3_POL1_PHA0, DL_SPI_PARITY_NONE,
                                     DL_SPI_DATA_SIZE_8,     DL_SPI_BIT_ORDER_LSB_FIRST,          DL_SPI_CHIP_SELECT_0};
    DL_SPI_setClockConfig(SPI0, &spiClock);
    DL_SPI_init(SPI0, &spiConfig);
    DL_SPI_setBitRateSerialClockDivider(SPI0, 11);
    DL_SPI_enable(SPI0);
}

void pass()
{
    for (uint8_t b : {0x55, 0x00, 0x01, 0xFE}) {
        DL_SPI_transmitData8(SPI0, b);
        DL_Common_delayCycles(500);
    }
    DL_Common_delayCycles(4800000);
    for (uint8_t b : {0x55, 0x05, 0xFA}) {
        DL_SPI_transmitData8(SPI0, b);
        DL_Common_delayCycles(500);
    }
    for (int i = 0; i < 9; ++i) {
        if (i >= 4) {
            DL_SPI_transmitData8(SPI0, 0xFE);
            DL_Common_delayCycles(500);
        }
        (void)DL_SPI_receiveData8(SPI0);
    }
    for (int i = 0; i < 37; ++i) {
        DL_UART_transmitData(UART0, 'x');
        DL_Common_delayCycles(1000000);
    }
}

}  // namespace

int main()
{
    simboard::Board &board = simboard::board();
    Complement device;
    board.spi().attach(&device);
    board.powerOnReset();
    configure();

    constexpr int kPasses = 200000;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kPasses; ++i) {
        pass();
        if (i % 1000 == 999) board.clearLogs();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("simulated board, one measurement pass (12 SPI frames, 37 UART characters, 50 waits)\n");
    std::printf("  %.3f us per pass, %.0f passes per second, %.1f virtual seconds per host second\n",
                seconds / kPasses * 1e6, kPasses / seconds, board.clock().seconds() / seconds);
    std::printf("  counters: unmodelled %llu, keyless %llu, unpowered %llu, spi overruns %llu\n",
                static_cast<unsigned long long>(board.counters().unmodelled),
                static_cast<unsigned long long>(board.counters().keyless),
                static_cast<unsigned long long>(board.counters().unpowered),
                static_cast<unsigned long long>(board.spi().counters().overruns));
    return 0;
}
