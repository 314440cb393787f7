// SYSCFG_DL_init on the simulated board, read back through the models' decoded state.
#include "board_config.h"
#include "sim_fixture.h"

// Runs the board's whole start-up configuration on the simulated board, then compares the state
// the models decoded from the register writes with the BOARD_ constants and the expected line
// settings. The bus counters are checked early, because a write that no register claims or that a
// rule forbids would leave the decoded settings in doubt. The UART, SPI, pin and GPIO checks
// follow, and the GPIO change log also shows the order in which latches and output enables were
// written.
TEST_F(SimBoard, BoardConfigurationLeavesTheLinesAndPinsItPromises)
{
    SYSCFG_DL_init();

    EXPECT_EQ(b.counters().unmodelled, 0u);
    EXPECT_EQ(b.counters().forbidden(), 0u) << "each peripheral configured before it is enabled, every write keyed";
    // The three models have different types, so each pointer is cast to their common base to give
    // the initializer list a single element type.
    for (simboard::Peripheral *p :
         {static_cast<simboard::Peripheral *>(&b.gpio()), static_cast<simboard::Peripheral *>(&b.uart()),
          static_cast<simboard::Peripheral *>(&b.spi())}) {
        EXPECT_TRUE(p->powered()) << std::hex << p->base();
        EXPECT_EQ(p->resetCount(), 1u) << std::hex << p->base();
    }
    // Register accesses take no virtual time, so the clock shows just the 16-cycle wait that
    // follows the power-up writes.
    EXPECT_EQ(b.clock().now(), 16u);
    EXPECT_EQ(b.sysctl().cpuHz(), BOARD_MCLK_HZ);
    EXPECT_EQ(b.sysctl().borLevel(), 0u);

    const simboard::UartSettings u = b.uart().settings();
    EXPECT_EQ(u.clock, simboard::UartClock::busclk);
    EXPECT_EQ(u.clockDivider, 1u);
    EXPECT_TRUE(u.enabled && u.txEnabled && u.rxEnabled);
    EXPECT_EQ(u.mode, 0u);
    EXPECT_FALSE(u.rts || u.cts || u.fifo);
    EXPECT_EQ(u.wordLength, 8u);
    EXPECT_EQ(u.parity, simboard::UartParity::none);
    EXPECT_EQ(u.stopBits, 1u);
    EXPECT_EQ(u.oversampling, BOARD_UART0_SAMPLES_PER_BIT);
    EXPECT_EQ(u.ibrd, BOARD_UART0_BAUD_INTEGER);
    EXPECT_EQ(u.fbrd, BOARD_UART0_BAUD_FRACTION);
    EXPECT_DOUBLE_EQ(u.baudRate, BOARD_UART0_BAUD_RATE);

    const simboard::SpiSettings s = b.spi().settings();
    EXPECT_TRUE(s.busClock);
    EXPECT_EQ(s.clockDivider, 1u);
    EXPECT_TRUE(s.controller);
    EXPECT_EQ(s.frameFormat, 0u);  // Motorola 3-wire
    EXPECT_TRUE(s.polarity);       // mode 2: clock idles high...
    EXPECT_FALSE(s.phase);         // ...and data is sampled on the first (falling) edge
    EXPECT_EQ(s.dataBits, 8u);
    EXPECT_FALSE(s.msbFirst);
    EXPECT_FALSE(s.parity);
    EXPECT_EQ(s.scr, BOARD_SPI0_SERIAL_CLOCK_DIVIDER);
    // IFLS is written as 0x12, which is (2 << 3) | 2, so both thresholds decode to 2.
    EXPECT_EQ(s.rxFifoThreshold, 2u);  // half full
    EXPECT_EQ(s.txFifoThreshold, 2u);  // half empty
    EXPECT_TRUE(s.enabled);
    EXPECT_FALSE(s.loopback);
    EXPECT_DOUBLE_EQ(s.bitRate, BOARD_SPI0_BIT_RATE);

    struct Pin {
        unsigned pincm;
        uint32_t function;
        bool input;
    };
    const Pin pins[] = {
        {28, 5, false},                                                  // PA27 UART0 transmit
        {27, 3, true},                                                   // PA26 UART0 receive
        {12, 3, false},                                                  // PA11 SPI0 clock
        {19, 3, false},                                                  // PA18 SPI0 controller out
        {5, 3, true},                                                    // PA4 SPI0 controller in
        {3, 1, false},  {24, 1, false}, {18, 1, false}, {29, 1, false},  // the static-high outputs
    };
    unsigned assigned = 0;
    // PINCM27, for example, is written as 0x00040083: function 3, connected (0x80) and input
    // enabled (0x40000). PINCM12 gets 0x83, so its input must read back as off.
    for (const Pin &p : pins) {
        const simboard::PinConfig c = b.iomux().pin(p.pincm);
        EXPECT_EQ(c.function, p.function) << "PINCM" << p.pincm;
        EXPECT_TRUE(c.connected) << "PINCM" << p.pincm;
        EXPECT_EQ(c.inputEnabled, p.input) << "PINCM" << p.pincm;
    }
    // Counts the entries that are not zero, so a tenth configured pin fails here although the
    // table never looks at it.
    for (unsigned n = 1; n <= mspm0::iomux::kEntries; ++n) assigned += b.iomux().pincm(n) != 0;
    EXPECT_EQ(assigned, 9u);

    // Latched high first, then driven: the four pins never drive low, and no other pin drives.
    constexpr uint32_t kStaticHigh = (1u << 2) | (1u << 17) | (1u << 23) | (1u << 28);
    // The mask is 0x10820004. The size is asserted because the entries are indexed next.
    ASSERT_EQ(b.gpio().changes().size(), 2u);
    EXPECT_EQ(b.gpio().changes()[0].dout, kStaticHigh);
    EXPECT_EQ(b.gpio().changes()[0].doe, 0u);
    EXPECT_EQ(b.gpio().changes()[1].dout, kStaticHigh);
    EXPECT_EQ(b.gpio().changes()[1].doe, kStaticHigh);
    EXPECT_EQ(b.gpio().drivenHigh(), kStaticHigh);
    EXPECT_EQ(b.gpio().doe(), kStaticHigh);
}
