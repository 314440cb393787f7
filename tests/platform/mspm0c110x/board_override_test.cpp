// A strong definition elsewhere in the link takes the place of a weak board function.
#include <gtest/gtest.h>

#include "board_config.h"
#include "recording_bus.h"

extern "C" int spiInitReplacementCalls;

namespace {

TEST(BoardConfiguration, StrongDefinitionReplacesWeakOne)
{
    recording_bus::clear();
    SYSCFG_DL_init();

    EXPECT_EQ(spiInitReplacementCalls, 1);
    bool uartWritten = false;
    for (const recording_bus::Event &event : recording_bus::log()) {
        // Power-up still resets and powers SPI0; its set-up registers lie from base + 0x1000.
        EXPECT_FALSE(event.address >= 0x40469000u && event.address < 0x4046A000u) << "SPI0 set up: " << event;
        uartWritten |= event.address >= 0x40109000u && event.address < 0x4010A000u;
    }
    EXPECT_TRUE(uartWritten) << "the other weak functions still run";
}

}  // namespace
