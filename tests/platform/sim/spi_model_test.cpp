// SPI0 as controller: bit timing from the clock divider, bit order and mode as the device sees
// them, the receive FIFO and its overflow, overruns, the floating controller-in line and writes
// that move no data.
#include <vector>

#include "platform/delay.h"
#include "sim_fixture.h"

using namespace mspm0;

namespace {

// A device that records what it assembled and answers from a script (then 0x00).
class ScriptedDevice : public simboard::SpiDevice {
public:
    // The default mode is clock idle high, first-edge sampling and LSB first. It matches
    // configureSpi's defaults, so a test that gives no mode gets no mismatch.
    explicit ScriptedDevice(std::vector<uint8_t> answers = {}, simboard::SpiDeviceMode mode = {})
        : answers_(std::move(answers)), mode_(mode)
    {}
    simboard::SpiDeviceMode mode() const override { return mode_; }
    // Both vectors grow by one per frame, so the same index in seen and times describes the same
    // frame. Once the script is used up, next_ stays at its end and each further answer is 0x00.
    uint8_t exchange(uint8_t mosi, double seconds) override
    {
        seen.push_back(mosi);
        times.push_back(seconds);
        return next_ < answers_.size() ? answers_[next_++] : 0x00;
    }
    std::vector<uint8_t> seen;
    std::vector<double> times;

private:
    std::vector<uint8_t> answers_;
    size_t next_ = 0;
    simboard::SpiDeviceMode mode_;
};

}  // namespace

// A bit lasts ratio * 2 * (scr + 1) cycles: scr 0 gives 2, and scr 5 with ratio 4 gives 4 * 2 * 6
// = 48. The board's 24 cycles therefore need scr 11.
TEST_F(SimBoard, SpiFrameLastsEightBitTimesFromTheClockDividers)
{
    struct Case {
        uint32_t scr;
        DL_SPI_CLOCK_DIVIDE_RATIO ratio;
        uint64_t bitCycles;
    };
    const Case cases[] = {
        {BOARD_SPI0_SERIAL_CLOCK_DIVIDER, DL_SPI_CLOCK_DIVIDE_RATIO_1, 24},  // the board's 1 Mbit/s at 24 MHz
        {0, DL_SPI_CLOCK_DIVIDE_RATIO_1, 2},
        {5, DL_SPI_CLOCK_DIVIDE_RATIO_4, 48},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scr);
        // Puts the clock back to 0 and empties the log, so that each case can expect a start at
        // cycle 100 and exactly one entry.
        b.powerOnReset();
        configureSpi(c.scr, DL_SPI_FRAME_FORMAT_MOTO3_POL1_PHA0, DL_SPI_BIT_ORDER_LSB_FIRST, c.ratio);
        EXPECT_DOUBLE_EQ(b.spi().settings().bitRate, 24e6 / c.bitCycles);
        DL_Common_delayCycles(100);
        DL_SPI_transmitData8(SPI0, 0x55);
        // Stops one cycle short of the frame's end, cycle 15 of 16 for the fastest case. The byte
        // must arrive on the last cycle and not before.
        DL_Common_delayCycles(8 * c.bitCycles - 1);
        EXPECT_EQ(b.spi().rxFifoCount(), 0u);
        EXPECT_EQ(b.read(kSpi0Base + spi::STAT).value() & spi::STAT_BUSY, spi::STAT_BUSY);
        DL_Common_delayCycles(1);
        EXPECT_EQ(b.spi().rxFifoCount(), 1u);
        // Compares the whole register, so BUSY and the receive-empty bit must be clear as well.
        // RNF is set because one byte leaves room in the receive FIFO.
        EXPECT_EQ(b.read(kSpi0Base + spi::STAT), spi::STAT_TFE | spi::STAT_TNF | spi::STAT_RNF);
        ASSERT_EQ(b.spi().log().size(), 1u);
        EXPECT_EQ(b.spi().log()[0].start, 100u);
        EXPECT_DOUBLE_EQ(b.spi().log()[0].bitCycles, static_cast<double>(c.bitCycles));
    }
}

TEST_F(SimBoard, SpiDeliversBytesInTheConfiguredBitOrderAndShowsMismatches)
{
    const simboard::SpiDeviceMode mode2Lsb{};  // clock idle high, first-edge sampling, LSB first
    simboard::SpiDeviceMode mode0Lsb;
    mode0Lsb.clockIdleHigh = false;
    struct Case {
        const char *name;
        DL_SPI_FRAME_FORMAT format;
        DL_SPI_BIT_ORDER order;
        simboard::SpiDeviceMode device;
        uint8_t seen;      // what the device assembles from 0x1B
        uint8_t received;  // what the controller assembles from the answer 0x03
        uint64_t mismatches;
    };
    // 0x1B is 00011011, which reads 11011000 or 0xD8 in the opposite bit order, and 0x03 becomes
    // 0xC0. A polarity or phase mismatch makes both sides lose a bit: 0x1B >> 1 is 0x0D and 0x03
    // >> 1 is 0x01.
    const Case cases[] = {
        {"matching", DL_SPI_FRAME_FORMAT_MOTO3_POL1_PHA0, DL_SPI_BIT_ORDER_LSB_FIRST, mode2Lsb, 0x1B, 0x03, 0},
        {"msb first", DL_SPI_FRAME_FORMAT_MOTO3_POL1_PHA0, DL_SPI_BIT_ORDER_MSB_FIRST, mode2Lsb, 0xD8, 0xC0, 1},
        {"polarity", DL_SPI_FRAME_FORMAT_MOTO3_POL1_PHA0, DL_SPI_BIT_ORDER_LSB_FIRST, mode0Lsb, 0x0D, 0x01, 1},
        {"phase", DL_SPI_FRAME_FORMAT_MOTO3_POL1_PHA1, DL_SPI_BIT_ORDER_LSB_FIRST, mode2Lsb, 0x0D, 0x01, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        b.powerOnReset();
        ScriptedDevice device({0x03}, c.device);
        b.spi().attach(&device);
        configureSpi(BOARD_SPI0_SERIAL_CLOCK_DIVIDER, c.format, c.order);
        DL_SPI_transmitData8(SPI0, 0x1B);
        // A frame takes 8 * 24 = 192 cycles, so it is complete before the receive FIFO is read.
        DL_Common_delayCycles(500);
        // The braces build a vector holding the single byte c.seen, not one of that length, so
        // this also checks that the device was asked exactly once.
        EXPECT_EQ(device.seen, std::vector<uint8_t>{c.seen});
        EXPECT_EQ(DL_SPI_receiveData8(SPI0), c.received);
        EXPECT_EQ(b.spi().counters().modeMismatches, c.mismatches);
        const simboard::SpiTransfer &t = b.spi().log().at(0);
        // The log keeps the byte the controller wrote, even where the device assembled another,
        // but for miso it keeps the byte as the controller assembled it.
        EXPECT_EQ(t.mosi, 0x1B);
        EXPECT_EQ(t.miso, c.received);
        EXPECT_EQ(t.msbFirst, c.order == DL_SPI_BIT_ORDER_MSB_FIRST);
        EXPECT_EQ(t.phase, c.format == DL_SPI_FRAME_FORMAT_MOTO3_POL1_PHA1);
        EXPECT_TRUE(t.polarity);
        // The device lives for one pass of the loop, so it is detached while it still exists.
        b.spi().attach(nullptr);
    }
}

TEST_F(SimBoard, SpiReceiveFifoKeepsFourBytesAndDropsTheNewest)
{
    ScriptedDevice device({1, 2, 3, 4, 5});
    b.spi().attach(&device);
    configureSpi(BOARD_SPI0_SERIAL_CLOCK_DIVIDER);
    // The 500 cycles exceed the 192 of a frame, so each byte finds the bus idle. That keeps the
    // overrun count at 0 and leaves the full receive FIFO as the only cause of loss.
    for (int i = 0; i < 5; ++i) {
        DL_SPI_transmitData8(SPI0, 0xFE);
        DL_Common_delayCycles(500);
    }
    // Neither empty nor not-full is set, which means the FIFO holds all four bytes.
    EXPECT_EQ(b.read(kSpi0Base + spi::STAT).value() & (spi::STAT_RFE | spi::STAT_RNF), 0u);
    EXPECT_EQ(b.spi().counters().rxDropped, 1u);
    EXPECT_TRUE(b.spi().log()[4].rxDropped);
    EXPECT_FALSE(b.spi().log()[3].rxDropped);
    std::vector<uint8_t> got;
    for (int i = 0; i < 5; ++i) got.push_back(DL_SPI_receiveData8(SPI0));
    // The fifth read finds the FIFO empty and returns 0. The answer 5 was dropped on arrival and
    // does not replace an older byte.
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 0}));
    EXPECT_EQ(b.spi().counters().emptyReads, 1u);
    EXPECT_EQ(b.spi().counters().overruns, 0u);
    // The fifth frame starts after four waits of 500 cycles, at cycle 2000.
    EXPECT_DOUBLE_EQ(device.times[4], 2000.0 / 24e6);  // the device hears each frame's start time
}

TEST_F(SimBoard, SpiCountsAByteWrittenWhileThePreviousIsShifting)
{
    ScriptedDevice device;
    b.spi().attach(&device);
    configureSpi(BOARD_SPI0_SERIAL_CLOCK_DIVIDER);  // 192 cycles a frame
    // No time passes between these writes. The first byte starts shifting and the other five find
    // the bus busy, so each counts as an overrun. The sixth also finds the transmit FIFO full and
    // is counted a second time, as dropped.
    for (int i = 0; i < 6; ++i) DL_SPI_transmitData8(SPI0, static_cast<uint8_t>(i));
    // One frame shifting and four waiting in the transmit FIFO; the sixth byte is lost.
    EXPECT_EQ(b.spi().counters().overruns, 5u);
    EXPECT_EQ(b.spi().counters().txDropped, 1u);
    EXPECT_EQ(b.spi().txFifoCount(), 4u);
    EXPECT_EQ(b.read(kSpi0Base + spi::STAT).value() & (spi::STAT_TFE | spi::STAT_TNF), 0u);
    // A frame is logged when its byte is accepted, with the start time it will have, so all five
    // entries exist before the first frame has ended.
    ASSERT_EQ(b.spi().log().size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(b.spi().log()[i].start, 192u * i);
    DL_Common_delayCycles(5 * 192);
    // Five answers came back but none was read, so the receive FIFO stops at four although the
    // device saw all five bytes.
    EXPECT_EQ(b.spi().rxFifoCount(), 4u);
    EXPECT_EQ(device.seen, (std::vector<uint8_t>{0, 1, 2, 3, 4}));

    // Written at cycle 960, exactly where the fifth frame ends, which no longer counts as an
    // overrun.
    DL_SPI_transmitData8(SPI0, 9);  // the bus is idle again
    EXPECT_EQ(b.spi().counters().overruns, 5u);
}

TEST_F(SimBoard, SpiControllerInFloatsToTheConfiguredLevelWithoutADevice)
{
    configureSpi(BOARD_SPI0_SERIAL_CLOCK_DIVIDER);
    for (const bool high : {true, false}) {
        b.spi().setFloatingHigh(high);
        // The byte sent differs from both expected results, so an echo of the transmitted data
        // could not pass.
        DL_SPI_transmitData8(SPI0, 0xFE);
        DL_Common_delayCycles(500);
        EXPECT_EQ(DL_SPI_receiveData8(SPI0), high ? 0xFF : 0x00);
    }
    EXPECT_EQ(b.spi().counters().modeMismatches, 0u);
}

TEST_F(SimBoard, SpiWritesThatCannotBeClockedMoveNoData)
{
    ScriptedDevice device;
    b.spi().attach(&device);
    DL_SPI_transmitData8(SPI0, 1);  // unpowered
    DL_SPI_enablePower(SPI0);
    DL_SPI_transmitData8(SPI0, 2);  // powered, but no clock selected and disabled
    configureSpi(BOARD_SPI0_SERIAL_CLOCK_DIVIDER);
    // The write replaces the whole register, so CP alone clears the enable bit, and ENABLE alone
    // further down clears CP.
    b.write(kSpi0Base + spi::CTL1, spi::CTL1_CP);  // disabled controller
    DL_SPI_transmitData8(SPI0, 3);
    b.write(kSpi0Base + spi::CTL1, spi::CTL1_ENABLE);  // enabled peripheral: nobody drives the clock
    DL_SPI_transmitData8(SPI0, 4);
    DL_Common_delayCycles(500);
    // Two refusals come from before configureSpi and two from after it, so the count must survive
    // the peripheral reset made there.
    EXPECT_EQ(b.spi().counters().refused, 4u);
    EXPECT_TRUE(device.seen.empty());
    EXPECT_TRUE(b.spi().log().empty());
    EXPECT_EQ(b.spi().rxFifoCount(), 0u);
}

// A debugger's look at the registers: the values a read would give, the receive FIFO not popped,
// nothing counted; the transmit registers show the last byte written; unclaimed stays unclaimed.
TEST_F(SimBoard, PeekShowsWhatAReadWouldWithoutItsSideEffects)
{
    ScriptedDevice device({0x11, 0x22});
    b.spi().attach(&device);
    configureSpi(BOARD_SPI0_SERIAL_CLOCK_DIVIDER);
    configureUart(13, 1);
    EXPECT_EQ(b.peek(kSpi0Base + spi::RXDATA), 0u) << "empty";
    DL_SPI_transmitData8(SPI0, 0xA7);
    DL_SPI_transmitData8(SPI0, 0xB8);
    DL_UART_transmitData(UART0, 0x5A);
    // Taken while the first byte is shifting and the second waits. No cycle passes between the
    // peek and the read, so the two must agree.
    EXPECT_EQ(b.peek(kSpi0Base + spi::STAT), b.read(kSpi0Base + spi::STAT));
    DL_Common_delayCycles(1000);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(b.peek(kSpi0Base + spi::RXDATA), 0x11u);
    EXPECT_EQ(b.peek(kSpi0Base + spi::RXDATA, 1), 0x11u);
    EXPECT_EQ(b.peek(kSpi0Base + spi::TXDATA), 0xB8u);
    EXPECT_EQ(b.read(kSpi0Base + spi::TXDATA), 0u) << "the firmware still reads 0 there";
    EXPECT_EQ(b.peek(kUart0Base + uart::TXDATA), 0x5Au);
    EXPECT_EQ(b.peek(kUart0Base + uart::IBRD), 13u);
    // The divisors 13 and 1 give 16 * (13 + 1/64) = 208.25 cycles a bit, about 2083 a character.
    // At cycle 1000 the UART is still sending, so a busy status is compared.
    EXPECT_EQ(b.peek(kUart0Base + uart::STAT), b.read(kUart0Base + uart::STAT));
    EXPECT_EQ(b.read(kSpi0Base + spi::RXDATA), 0x11u) << "the FIFO as the peeks found it";
    EXPECT_EQ(b.read(kSpi0Base + spi::RXDATA), 0x22u);
    EXPECT_EQ(b.peek(kSpi0Base + spi::RXDATA), 0u);
    // The peeks at the empty FIFO, before the first byte and after the last, must not count as
    // empty reads.
    EXPECT_EQ(b.spi().counters().emptyReads, 0u);
    for (uint32_t unclaimed : {0x50000000u, kUart0Base + 0x1200u, kSpi0Base + spi::RXDATA + 2})
        EXPECT_FALSE(b.peek(unclaimed).has_value()) << std::hex << unclaimed;
    EXPECT_FALSE(b.peek(kUart0Base + uart::CTL0, 1).has_value()) << "as a byte read is refused";
    EXPECT_EQ(b.counters().unmodelled, 0u);
    // The key without the enable bit switches the power off. A peek then gives 0 rather than no
    // value, and the unpowered counter stays still.
    ASSERT_TRUE(b.write(kSpi0Base + pwr::PWREN, pwr::PWREN_KEY));  // powered off
    EXPECT_EQ(b.peek(kSpi0Base + spi::CLKCTL), 0u);
    EXPECT_EQ(b.counters().unpowered, 0u);
}
