// UART0: divisors latched by the line-control write, character timing, overlapping and refused
// characters, and the per-character observer.
#include <stdexcept>
#include <vector>

#include "platform/delay.h"
#include "sim_fixture.h"

using namespace mspm0;

// Writes new divisors under a configured UART and checks that the line keeps its old rate until
// LCRH is written. Code that changes the baud rate must therefore write LCRH last.
TEST_F(SimBoard, UartDivisorsTakeEffectOnlyAtTheNextLineControlWrite)
{
    configureUart(BOARD_UART0_BAUD_INTEGER, BOARD_UART0_BAUD_FRACTION);
    EXPECT_DOUBLE_EQ(b.uart().settings().baudRate, BOARD_UART0_BAUD_RATE);

    b.write(kUart0Base + uart::IBRD, 78);
    b.write(kUart0Base + uart::FBRD, 8);
    EXPECT_EQ(b.read(kUart0Base + uart::IBRD), 78u);                // the register holds the new value...
    EXPECT_EQ(b.uart().settings().ibrd, BOARD_UART0_BAUD_INTEGER);  // ...but the old divisors still run the line
    EXPECT_DOUBLE_EQ(b.uart().settings().baudRate, BOARD_UART0_BAUD_RATE);
    DL_UART_transmitData(UART0, 'a');
    EXPECT_DOUBLE_EQ(b.uart().log().back().bitCycles, 2500.0);

    // Writing back the value just read is enough: the write itself latches the divisors, not a
    // change in the register.
    b.write(kUart0Base + uart::LCRH, b.read(kUart0Base + uart::LCRH).value());
    EXPECT_EQ(b.uart().settings().ibrd, 78u);
    EXPECT_EQ(b.uart().settings().fbrd, 8u);
    // 78 + 8/64 = 78.125, times 16 samples, is 1250 cycles a bit, and 24 MHz / 1250 is 19200.
    EXPECT_DOUBLE_EQ(b.uart().settings().baudRate, 19200.0);
}

TEST_F(SimBoard, UartCharacterTimingFollowsDivisorsOversamplingAndFrame)
{
    struct Case {
        DL_UART_OVERSAMPLING_RATE rate;
        uint32_t ibrd, fbrd;
        DL_UART_CLOCK_DIVIDE_RATIO ratio;
        DL_UART_WORD_LENGTH length;
        DL_UART_PARITY parity;
        DL_UART_STOP_BITS stop;
        double bitCycles;
        unsigned bits;
    };
    // A bit lasts ratio * oversampling * (ibrd + fbrd / 64) cycles: the second case gives 8 *
    // 312.5 = 2500, the third 2 * 16 * 78.125 = 2500 and the last 3 * 13 = 39. The bit count adds
    // start, data, parity and stop bits, so the third has 1 + 7 + 1 + 2 = 11.
    const Case cases[] = {
        {BOARD_UART0_OVERSAMPLING, BOARD_UART0_BAUD_INTEGER, BOARD_UART0_BAUD_FRACTION, DL_UART_CLOCK_DIVIDE_RATIO_1,
         DL_UART_WORD_LENGTH_8_BITS, DL_UART_PARITY_NONE, DL_UART_STOP_BITS_ONE, 2500.0, 10},
        {DL_UART_OVERSAMPLING_RATE_8X, 312, 32, DL_UART_CLOCK_DIVIDE_RATIO_1, DL_UART_WORD_LENGTH_8_BITS,
         DL_UART_PARITY_NONE, DL_UART_STOP_BITS_ONE, 2500.0, 10},
        {DL_UART_OVERSAMPLING_RATE_16X, 78, 8, DL_UART_CLOCK_DIVIDE_RATIO_2, DL_UART_WORD_LENGTH_7_BITS,
         DL_UART_PARITY_EVEN, DL_UART_STOP_BITS_TWO, 2500.0, 11},
        {DL_UART_OVERSAMPLING_RATE_3X, 13, 0, DL_UART_CLOCK_DIVIDE_RATIO_1, DL_UART_WORD_LENGTH_8_BITS,
         DL_UART_PARITY_ODD, DL_UART_STOP_BITS_ONE, 39.0, 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bitCycles);
        b.powerOnReset();
        configureUart(c.ibrd, c.fbrd, c.rate, c.ratio, c.length, c.parity, c.stop);
        DL_Common_delayCycles(1000);
        DL_UART_transmitData(UART0, 0x55);
        ASSERT_EQ(b.uart().log().size(), 1u);
        const simboard::UartChar &ch = b.uart().log()[0];
        EXPECT_EQ(ch.start, 1000u);
        EXPECT_DOUBLE_EQ(ch.bitCycles, c.bitCycles);
        EXPECT_EQ(ch.bits(), c.bits);
        EXPECT_EQ(ch.byte, 0x55);
    }
}

TEST_F(SimBoard, UartCountsACharacterWrittenWhileThePreviousIsOnTheLine)
{
    configureUart(BOARD_UART0_BAUD_INTEGER, BOARD_UART0_BAUD_FRACTION);  // 25,000 cycles per 8N1 character
    DL_UART_transmitData(UART0, 'A');
    DL_Common_delayCycles(24999);
    EXPECT_EQ(b.read(kUart0Base + uart::STAT).value() & uart::STAT_BUSY, uart::STAT_BUSY);
    DL_UART_transmitData(UART0, 'B');  // one cycle early: waits for the stop bit
    EXPECT_EQ(b.uart().counters().overlaps, 1u);
    // 24999 + 25001 = 50000. 'B' could start only at 25000, when 'A' ended, so it ends at exactly
    // this cycle.
    DL_Common_delayCycles(25001);
    DL_UART_transmitData(UART0, 'C');  // exactly at the end of 'B'
    EXPECT_EQ(b.uart().counters().overlaps, 1u);

    ASSERT_EQ(b.uart().log().size(), 3u);
    EXPECT_EQ(b.uart().log()[1].start, 25000u);
    EXPECT_EQ(b.uart().log()[2].start, 50000u);
    DL_Common_delayCycles(25000);
    // Compares the whole register: once 'C' has ended at cycle 75000, BUSY must be clear and only
    // TXFE set.
    EXPECT_EQ(b.read(kUart0Base + uart::STAT), uart::STAT_TXFE);
}

TEST_F(SimBoard, UartRefusesCharactersItCannotSend)
{
    DL_UART_transmitData(UART0, 'x');  // unpowered
    configureUart(BOARD_UART0_BAUD_INTEGER, BOARD_UART0_BAUD_FRACTION);
    // Replaces the whole of CTL0, so leaving out ENABLE switches the UART off while both
    // directions stay selected.
    b.write(kUart0Base + uart::CTL0, uart::CTL0_RXE | uart::CTL0_TXE);  // disabled
    DL_UART_transmitData(UART0, 'x');
    b.write(kUart0Base + uart::CTL0, uart::CTL0_ENABLE | uart::CTL0_RXE);  // transmitter off
    DL_UART_transmitData(UART0, 'x');
    // Sets the UART up again with everything on, so the zero divisor is the only reason left to
    // refuse. The refusals counted earlier must survive the reset in configureUart.
    configureUart(0, 0);  // no divisor
    DL_UART_transmitData(UART0, 'x');
    EXPECT_EQ(b.uart().counters().refused, 4u);
    EXPECT_EQ(b.uart().counters().sent, 0u);
    EXPECT_TRUE(b.uart().log().empty());
}

TEST_F(SimBoard, UartObserverSeesEachCharacterAndMayEndTheRun)
{
    configureUart(BOARD_UART0_BAUD_INTEGER, BOARD_UART0_BAUD_FRACTION);
    std::vector<uint8_t> seen;
    // The lambda refers to the local vector, so it must not run after the test body ends; the
    // fixture's TearDown removes it.
    b.uart().setObserver([&](const simboard::UartChar &c) {
        seen.push_back(c.byte);
        if (c.byte == '\n') throw std::runtime_error("line complete");
    });
    DL_UART_transmitData(UART0, 'o');
    DL_Common_delayCycles(1000000);
    DL_UART_transmitData(UART0, 'k');
    DL_Common_delayCycles(1000000);
    // The observer runs inside the register write, so its exception comes out of the transmit call
    // itself. The newline is stored before the throw and is therefore in seen.
    EXPECT_THROW(DL_UART_transmitData(UART0, '\n'), std::runtime_error);
    EXPECT_EQ(seen, (std::vector<uint8_t>{'o', 'k', '\n'}));
    EXPECT_EQ(b.uart().log()[1].start, 1000000u);
}
