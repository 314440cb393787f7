// The board configuration run over the real register layer, against a bus that records it.
#include <gtest/gtest.h>

#include <vector>

#include "board_config.h"
#include "platform/spi.h"
#include "platform/uart.h"
#include "recording_bus.h"

using recording_bus::delay;
using recording_bus::Event;
using recording_bus::Kind;
using recording_bus::write;

namespace {

// Stale register contents: every field the configuration owns starts out wrong, and a few bits it
// does not own are set, so a field left to its reset value or a write that is not a
// read-modify-write shows in the trace.
struct Stale {
    uint32_t address;
    uint32_t value;
};
const Stale kStaleRegisters[] = {
    {0x400B0308, 0x00000003},  // BORTHRESHOLD level 3
    {0x400B0100, 0x00010003},  // SYSOSCCFG: FREQ 3, bit 16 not ours
    {0x400B0104, 0x0001000F},  // MCLKCFG: MDIV /16, bit 16 not ours
    {0x40109000, 0x00000007},  // UART0 CLKDIV /8
    {0x40109100, 0x0000E139},  // UART0 CTL0: enabled, MODE 1, RTS+CTS, 8x, plus reset bits 0x38
    {0x40109104, 0x0000000E},  // UART0 LCRH: parity even, two stop bits, 5-bit words
    {0x40469000, 0x00000007},  // SPI0 CLKDIV /8
    {0x40469100, 0x0000322F},  // SPI0 CTL0: 16-bit, 4-wire, phase 1, chip select 3
    {0x40469104, 0x00000171},  // SPI0 CTL1: enabled peripheral, MSB first, parity, bit 8 not ours
    {0x40469108, 0x000003FF},  // SPI0 CLKCTL SCR 1023
    {0x4046910C, 0x0000003F},  // SPI0 IFLS
};

// Every write and delay of SYSCFG_DL_init, in order.
const std::vector<Event> kConfigurationTrace = {
    // Resets of GPIOA, UART0, SPI0 (key 0xB1, assert + clear sticky), then their powers (key 0x26).
    write(0x400A0804, 0xB1000003), write(0x40108804, 0xB1000003), write(0x40468804, 0xB1000003),
    write(0x400A0800, 0x26000001), write(0x40108800, 0x26000001), write(0x40468800, 0x26000001), delay(16),
    // Pins: PC | function for outputs, PC | INENA | function for inputs, PC | GPIO for the four highs.
    write(0x40428070, 0x00000085),  // PINCM28 PA27 UART0 TX
    write(0x4042806C, 0x00040083),  // PINCM27 PA26 UART0 RX
    write(0x40428030, 0x00000083),  // PINCM12 PA11 SPI0 clock
    write(0x4042804C, 0x00000083),  // PINCM19 PA18 SPI0 controller out
    write(0x40428014, 0x00040083),  // PINCM5  PA4  SPI0 controller in
    write(0x4042800C, 0x00000081),  // PINCM3  PA2
    write(0x40428060, 0x00000081),  // PINCM24 PA23
    write(0x40428048, 0x00000081),  // PINCM18 PA17
    write(0x40428074, 0x00000081),  // PINCM29 PA28
    write(0x400A1290, 0x10820004),  // DOUTSET: latch high first
    write(0x400A12D0, 0x10820004),  // DOESET: then the drivers, and no other pin
    // Brown-out level 0 applied by the keyed command; SYSOSC base; MCLK undivided.
    write(0x400B0308, 0x00000000), write(0x400B030C, 0xC7000001), write(0x400B0100, 0x00010000),
    write(0x400B0104, 0x00010000),
    // UART0: bus clock undivided; disabled before any line setting.
    write(0x40109008, 0x00000008),                 // CLKSEL BUSCLK
    write(0x40109000, 0x00000000),                 // CLKDIV /1
    write(0x40109100, 0x0000E138),                 // CTL0 ENABLE off, nothing else touched
    write(0x40109100, 0x00008038),                 // CTL0 normal mode, RX + TX, no flow control
    write(0x40109104, 0x00000030),                 // LCRH 8 bits, no parity, 1 stop bit
    write(0x40109100, 0x00000038),                 // CTL0 HSE 16x
    write(0x40109110, BOARD_UART0_BAUD_INTEGER),   // IBRD
    write(0x40109114, BOARD_UART0_BAUD_FRACTION),  // FBRD
    write(0x40109104, 0x00000030),                 // LCRH rewritten: latches the divisors
    write(0x40109100, 0x00000039),                 // CTL0 ENABLE last
    // SPI0: bus clock undivided (CLKSEL at 0x1004), configured while disabled.
    write(0x40469004, 0x00000008),                       // CLKSEL
    write(0x40469000, 0x00000000),                       // CLKDIV /1
    write(0x40469100, 0x00000107),                       // CTL0 Motorola 3-wire, SPO 1, SPH 0, DSS 7, CSSEL 0
    write(0x40469104, 0x00000104),                       // CTL1 disabled controller, LSB first, no parity
    write(0x40469108, BOARD_SPI0_SERIAL_CLOCK_DIVIDER),  // CLKCTL SCR
    write(0x4046910C, 0x00000012),                       // IFLS RX half full, TX half empty
    write(0x40469104, 0x00000105),                       // CTL1 ENABLE last
};

TEST(BoardConfiguration, WritesTheBoardRegistersInOrder)
{
    recording_bus::clear();
    for (const Stale &reg : kStaleRegisters) recording_bus::preset(reg.address, reg.value);

    SYSCFG_DL_init();

    EXPECT_EQ(recording_bus::writesAndDelays(), kConfigurationTrace);

    // Reads are only the first half of a read-modify-write: no status register is polled.
    const std::vector<Event> &log = recording_bus::log();
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].kind != Kind::Read) continue;
        ASSERT_LT(i + 1, log.size());
        EXPECT_EQ(log[i + 1].kind, Kind::Write) << log[i];
        EXPECT_EQ(log[i + 1].address, log[i].address) << log[i];
    }
}

TEST(BoardDataRegisters, MoveOneByteWithoutWaitingOrPolling)
{
    recording_bus::clear();
    DL_SPI_transmitData8(SPI0, 0xA5);
    EXPECT_EQ(recording_bus::log(), std::vector<Event>{write(0x40469140, 0xA5)});

    recording_bus::clear();
    DL_UART_transmitData(UART0, 0x41);
    EXPECT_EQ(recording_bus::log(), std::vector<Event>{write(0x40109120, 0x41)});

    // Only the low 8 bits of the receive register are the frame.
    recording_bus::clear();
    recording_bus::preset(0x40469130, 0x1C3);
    EXPECT_EQ(DL_SPI_receiveData8(SPI0), 0xC3);
    EXPECT_EQ(recording_bus::log(), (std::vector<Event>{{Kind::Read, 0x40469130, 0x1C3}}));
}

}  // namespace
