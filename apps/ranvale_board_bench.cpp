// Prints what one measurement pass costs on the simulated board: the register accesses and
// waits of a pass (frames on SPI0, the readout, a 37-character line on UART0), repeated.
#include <chrono>
#include <cstdio>
#include <string>

#include "apps/program.h"

#include "firmware/board/board_config.h"
#include "platform/delay.h"
#include "platform/mspm0c110x/regs.h"
#include "platform/sim/board.h"
#include "platform/spi.h"
#include "platform/uart.h"
#include "protocol/expected.h"
#include "protocol/timing.h"

namespace {

// Answers every byte with its complement.
class Complement : public simboard::SpiDevice {
public:
    uint8_t exchange(uint8_t mosi, double) override { return static_cast<uint8_t>(~mosi); }
};

// One pass as the loop puts it on the board: the burst-and-listen frame, the measuring wait, the
// result request, the receive FIFO drained of what the frames left, the reply clocked in by the
// filler bytes, then the line on UART0; every byte followed by its wait.
void pass(const protocol::Bytes &frames, const std::string &line)
{
    const size_t burstEnd = protocol::frameLength(protocol::P1BL);
    const size_t replyStart = burstEnd + protocol::frameLength(protocol::UMR);
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i == replyStart)
            for (uint32_t k = 0; k < mspm0::spi::kFifoDepth; ++k) (void)DL_SPI_receiveData8(SPI0);
        DL_SPI_transmitData8(SPI0, frames[i]);
        DL_Common_delayCycles(protocol::kByteGapCycles);
        if (i >= replyStart) (void)DL_SPI_receiveData8(SPI0);
        if (i + 1 == burstEnd) DL_Common_delayCycles(protocol::kMeasuringWaitCycles);
    }
    for (char c : line) {
        DL_UART_transmitData(UART0, static_cast<uint8_t>(c));
        DL_Common_delayCycles(protocol::kCharGapCycles);
    }
}

int measure()
{
    simboard::Board &board = simboard::board();
    Complement device;
    board.spi().attach(&device);
    board.powerOnReset();
    SYSCFG_DL_init();

    const protocol::Bytes frames = protocol::passFrames();
    const std::string line = protocol::lineShowing(protocol::distanceText(7000));  // an object 1.2 m away
    constexpr int kPasses = 200000;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kPasses; ++i) {
        pass(frames, line);
        if (i % 1000 == 999) board.clearLogs();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("simulated board, one measurement pass (%zu SPI frames, %zu UART characters, %zu waits)\n",
                frames.size(), line.size(), frames.size() + 1 + line.size());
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
