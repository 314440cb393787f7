// Prints what one measurement pass costs on the simulated board: the register accesses and
// waits of a pass (frames on SPI0, the readout, a 37-character line on UART0), repeated.
#include <chrono>
#include <cstdio>

#include "apps/program.h"

#include "firmware/board/board_config.h"
#include "firmware/sonvira/sonvira.h"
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

void pass()
{
    for (uint8_t b : {0x55, 0x00, 0x01, 0xFE}) {
        DL_SPI_transmitData8(SPI0, b);
        DL_Common_delayCycles(kByteGapCycles);
    }
    DL_Common_delayCycles(kMeasuringWaitCycles);
    for (uint8_t b : {0x55, 0x05, 0xFA}) {
        DL_SPI_transmitData8(SPI0, b);
        DL_Common_delayCycles(kByteGapCycles);
    }
    for (int i = 0; i < 9; ++i) {
        if (i >= 4) {
            DL_SPI_transmitData8(SPI0, 0xFE);
            DL_Common_delayCycles(kByteGapCycles);
        }
        (void)DL_SPI_receiveData8(SPI0);
    }
    for (int i = 0; i < 37; ++i) {
        DL_UART_transmitData(UART0, 'x');
        DL_Common_delayCycles(kCharGapCycles);
    }
}

int measure()
{
    simboard::Board &board = simboard::board();
    Complement device;
    board.spi().attach(&device);
    board.powerOnReset();
    SYSCFG_DL_init();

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

}  // namespace

int main(int argc, char **argv)
{
    apps::Program program("ranvale_board_bench",
                          "Usage: ranvale_board_bench\n"
                          "Prints what one measurement pass costs the host on the simulated board: the register\n"
                          "accesses and waits of a pass (frames on SPI0, the readout, a 37-character line on UART0),\n"
                          "repeated 200,000 times.\n");
    return program.run(argc, argv, measure);
}
