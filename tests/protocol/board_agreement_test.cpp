// The board as the firmware configures it, read back from the simulated board's models, against
// the lines and pins the bench expects.
#include <gtest/gtest.h>

#include "firmware/board/board_config.h"
#include "platform/sim/board.h"
#include "protocol/timing.h"

namespace {

TEST(ProtocolAgreement, TheConfiguredBoardRunsTheLinesAndPinsTheBenchExpects)
{
    simboard::Board &b = simboard::board();
    b.powerOnReset();
    SYSCFG_DL_init();
    EXPECT_EQ(b.sysctl().cpuHz(), protocol::kCpuHz);

    const simboard::UartSettings u = b.uart().settings();
    EXPECT_DOUBLE_EQ(u.baudRate, protocol::kUartBaud);
    EXPECT_EQ(u.wordLength, static_cast<uint32_t>(protocol::kUartDataBits));
    EXPECT_EQ(u.parity != simboard::UartParity::none, protocol::kUartParity);
    EXPECT_EQ(u.stopBits, static_cast<uint32_t>(protocol::kUartStopBits));

    const simboard::SpiSettings s = b.spi().settings();
    EXPECT_DOUBLE_EQ(s.bitRate, protocol::kSpiBitRate);
    EXPECT_EQ(s.polarity, protocol::kSpiClockPolarity == 1);
    EXPECT_EQ(s.phase, protocol::kSpiClockPhase == 1);
    EXPECT_EQ(s.msbFirst, !protocol::kSpiLsbFirst);
    EXPECT_EQ(s.dataBits, static_cast<uint32_t>(protocol::kSpiFrameBits));

    // Each line's pin is connected to its peripheral (PINCM entry n serves PA(n - 1)), and the
    // static-high pins are the ones driven.
    for (int pin : {protocol::kSpiClockPin, protocol::kControllerOutPin, protocol::kUartTxPin})
        EXPECT_FALSE(b.iomux().pin(static_cast<unsigned>(pin + 1)).inputEnabled) << protocol::pinName(pin);
    for (int pin : {protocol::kControllerInPin, protocol::kUartRxPin})
        EXPECT_TRUE(b.iomux().pin(static_cast<unsigned>(pin + 1)).inputEnabled) << protocol::pinName(pin);
    for (int pin : {protocol::kSpiClockPin, protocol::kControllerOutPin, protocol::kControllerInPin,
                    protocol::kUartTxPin, protocol::kUartRxPin})
        EXPECT_TRUE(b.iomux().pin(static_cast<unsigned>(pin + 1)).connected) << protocol::pinName(pin);
    EXPECT_EQ(b.gpio().drivenHigh(), protocol::staticHighMask());
    EXPECT_EQ(b.gpio().doe(), protocol::staticHighMask());
}

}  // namespace
