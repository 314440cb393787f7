/*
 * Resets the firmware's statics and the recorder before a test, and afterwards checks the logged
 * SPI and UART events. A restart() inside a test empties the log, so only events after the last
 * one are checked.
 */
#include "firmware_test.h"

#include "platform/spi.h"
#include "platform/uart.h"
#include "sim/hosted_firmware.h"

void FirmwareTest::SetUp() { restart(); }

void FirmwareTest::restart()
{
    restoreFirmwareStatics();
    fake::recorder().clear();
}

void FirmwareTest::TearDown()
{
    for (const fake::Event &event : fake::recorder().events()) {
        switch (event.step.op) {
        case fake::Op::spiWrite:
        case fake::Op::spiRead: EXPECT_EQ(event.instance, SPI0) << event.step << " at cycle " << event.at; break;
        case fake::Op::uartWrite: EXPECT_EQ(event.instance, UART0) << event.step << " at cycle " << event.at; break;
        default: break;
        }
    }
}
