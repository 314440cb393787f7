// The board's bus: power and reset blocks with their keys, unpowered and unmodelled accesses,
// access sizes, the virtual clock behind the busy wait, SYSCTL and the GPIO port.
#include <iterator>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "platform/delay.h"
#include "platform/gpio.h"
#include "platform/sysctl.h"
#include "sim_fixture.h"

using namespace mspm0;

namespace {

// A register of each peripheral that powers up to a known non-zero or writable value.
struct Powered {
    const char *name;
    uint32_t base;
    uint32_t probe;  // a plain read/write register of the peripheral
};
const Powered kPowered[] = {
    {"GPIOA", kGpioaBase, gpio::DOUT31_0},
    {"UART0", kUart0Base, uart::IBRD},
    {"SPI0", kSpi0Base, spi::CLKCTL},
};

}  // namespace

TEST_F(SimBoard, PowerAndResetTakeEffectOnlyWithTheirKeys)
{
    for (const Powered &p : kPowered) {
        SCOPED_TRACE(p.name);
        b.powerOnReset();
        EXPECT_TRUE(b.write(p.base + pwr::PWREN, pwr::PWREN_ENABLE));  // no key
        EXPECT_EQ(b.read(p.base + pwr::PWREN), 0u);
        EXPECT_TRUE(b.write(p.base + pwr::PWREN, 0x62000000u | pwr::PWREN_ENABLE));  // wrong key
        EXPECT_EQ(b.counters().keyless, 2u);

        EXPECT_TRUE(b.write(p.base + pwr::PWREN, pwr::PWREN_KEY | pwr::PWREN_ENABLE));
        EXPECT_EQ(b.read(p.base + pwr::PWREN), pwr::PWREN_ENABLE);
        b.write(p.base + p.probe, 0x5A);
        EXPECT_EQ(b.read(p.base + p.probe), 0x5Au);

        b.write(p.base + pwr::RSTCTL, pwr::RSTCTL_RESETASSERT);  // no key: nothing is reset
        EXPECT_EQ(b.read(p.base + p.probe), 0x5Au);
        EXPECT_EQ(b.counters().keyless, 3u);

        b.write(p.base + pwr::RSTCTL, pwr::RSTCTL_KEY | pwr::RSTCTL_RESETASSERT);
        EXPECT_EQ(b.read(p.base + p.probe), 0u);
        EXPECT_EQ(b.read(p.base + pwr::STAT), pwr::STAT_RESETSTKY);
        EXPECT_EQ(b.read(p.base + pwr::PWREN), pwr::PWREN_ENABLE);  // a reset keeps the power
        b.write(p.base + pwr::RSTCTL, pwr::RSTCTL_KEY | pwr::RSTCTL_RESETSTKYCLR);
        EXPECT_EQ(b.read(p.base + pwr::STAT), 0u);
        EXPECT_EQ(b.counters().unpowered, 0u);
        EXPECT_EQ(b.counters().unmodelled, 0u);
    }
}

TEST_F(SimBoard, UnpoweredPeripheralIgnoresAccessesAndCountsThem)
{
    EXPECT_EQ(b.read(kUart0Base + uart::CTL0), 0u);  // 0x38 once powered
    EXPECT_TRUE(b.write(kSpi0Base + spi::CLKCTL, BOARD_SPI0_SERIAL_CLOCK_DIVIDER));
    DL_GPIO_setPins(GPIOA, DL_GPIO_PIN_2);
    EXPECT_EQ(b.counters().unpowered, 3u);

    DL_GPIO_enablePower(GPIOA);
    DL_UART_enablePower(UART0);
    DL_SPI_enablePower(SPI0);
    EXPECT_EQ(b.read(kUart0Base + uart::CTL0), uart::CTL0_RESET);
    EXPECT_EQ(b.read(kSpi0Base + spi::CLKCTL), 0u);
    EXPECT_EQ(b.gpio().dout(), 0u);
    EXPECT_TRUE(b.gpio().changes().empty());

    // SYSCTL and IOMUX have no power block and always respond.
    DL_GPIO_initDigitalOutput(IOMUX_PINCM3);
    EXPECT_EQ(b.iomux().pin(3).function, 1u);
    EXPECT_EQ(b.counters().unpowered, 3u);
}

TEST_F(SimBoard, AccessesNoRegisterClaimsAreReportedAndCounted)
{
    DL_UART_enablePower(UART0);
    DL_SPI_enablePower(SPI0);
    struct Case {
        uint32_t address;
        unsigned size;
    };
    const Case unclaimed[] = {
        {0x50000000u, 4},                    // outside every peripheral
        {kUart0Base + 0x1200u, 4},           // inside UART0, no register there
        {kIomuxBase + 4u * 30u, 4},          // past PINCM29
        {kUart0Base + uart::CTL0, 1},        // byte access to a configuration register
        {kUart0Base + uart::TXDATA + 1, 1},  // not the data register's own address
        {kSpi0Base + spi::RXDATA + 2, 4},    // misaligned
    };
    for (const Case &c : unclaimed) {
        EXPECT_FALSE(b.read(c.address, c.size).has_value()) << std::hex << c.address;
        EXPECT_FALSE(b.write(c.address, 0, c.size)) << std::hex << c.address;
    }
    EXPECT_EQ(b.counters().unmodelled, 2u * std::size(unclaimed));
    EXPECT_EQ(hw_read32(0x50000000u), 0u);
    EXPECT_EQ(b.counters().unmodelled, 2u * std::size(unclaimed) + 1);
}

TEST_F(SimBoard, DataRegistersTakeByteAndHalfwordAccesses)
{
    configureSpi(BOARD_SPI0_SERIAL_CLOCK_DIVIDER);
    EXPECT_TRUE(b.write(kSpi0Base + spi::TXDATA, 0x1A5, 1));  // a byte store carries the low 8 bits
    EXPECT_TRUE(b.write(kSpi0Base + spi::TXDATA, 0x3C, 2));
    DL_Common_delayCycles(500);
    EXPECT_EQ(b.read(kSpi0Base + spi::RXDATA, 1), 0xFFu);  // nothing attached: the line floats high
    EXPECT_EQ(b.read(kSpi0Base + spi::RXDATA, 2), 0xFFu);
    ASSERT_EQ(b.spi().log().size(), 2u);
    EXPECT_EQ(b.spi().log()[0].mosi, 0xA5);
    EXPECT_EQ(b.spi().log()[1].mosi, 0x3C);
    EXPECT_EQ(b.counters().unmodelled, 0u);
}

TEST_F(SimBoard, DelayAdvancesTheClockAndCallsTheHook)
{
    std::vector<uint32_t> seen;
    b.setDelayHook([&](uint32_t cycles) {
        seen.push_back(cycles);
        if (b.clock().now() > 5000000) throw std::runtime_error("end of run");
    });
    DL_Common_delayCycles(500);
    EXPECT_EQ(b.clock().now(), 500u);
    DL_Common_delayCycles(4800000 - 500);
    EXPECT_DOUBLE_EQ(b.clock().seconds(), 0.2);  // 200 ms at 24 MHz
    EXPECT_THROW(DL_Common_delayCycles(240000), std::runtime_error);
    EXPECT_EQ(b.clock().now(), 5040000u);
    EXPECT_EQ(seen, (std::vector<uint32_t>{500, 4799500, 240000}));

    b.powerOnReset();
    EXPECT_EQ(b.clock().now(), 0u);
}

TEST_F(SimBoard, SysctlSetsCpuClockAndAppliesBrownOutLevelOnlyWithKey)
{
    EXPECT_EQ(b.sysctl().cpuHz(), 24000000u);
    DL_Common_delayCycles(2400000);  // 0.1 s at 24 MHz
    DL_SYSCTL_setMCLKDivider(DL_SYSCTL_MCLK_DIVIDER_4);
    EXPECT_EQ(b.clock().cpuHz(), 6000000u);
    DL_Common_delayCycles(600000);  // another 0.1 s at 6 MHz
    EXPECT_DOUBLE_EQ(b.clock().seconds(), 0.2);
    DL_SYSCTL_setMCLKDivider(DL_SYSCTL_MCLK_DIVIDER_DISABLE);
    EXPECT_EQ(b.clock().cpuHz(), 24000000u);

    b.write(kSysctlBase + sysctl::BORTHRESHOLD, 2);
    b.write(kSysctlBase + sysctl::BORCLRCMD, sysctl::BORCLRCMD_GO);  // no key
    EXPECT_EQ(b.sysctl().borLevel(), 0u);
    EXPECT_EQ(b.counters().keyless, 1u);
    DL_SYSCTL_setBORThreshold(DL_SYSCTL_BOR_THRESHOLD_LEVEL_3);
    EXPECT_EQ(b.sysctl().borLevel(), 3u);
}

TEST_F(SimBoard, GpioLogsEveryChangeOfLatchAndEnablesWithItsTime)
{
    DL_GPIO_enablePower(GPIOA);
    DL_Common_delayCycles(16);
    b.write(kGpioaBase + gpio::DOESET31_0, 0x5);
    DL_Common_delayCycles(100);
    DL_GPIO_setPins(GPIOA, 0x6);
    DL_GPIO_setPins(GPIOA, 0x6);  // no change, no entry
    b.write(kGpioaBase + gpio::DOUTCLR31_0, 0x2);
    b.write(kGpioaBase + gpio::DOECLR31_0, 0x1);
    const std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> expected = {
        {16, 0x0, 0x5}, {116, 0x6, 0x5}, {116, 0x4, 0x5}, {116, 0x4, 0x4}};
    std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> got;
    for (const simboard::GpioChange &c : b.gpio().changes()) got.emplace_back(c.cycle, c.dout, c.doe);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(b.gpio().drivenHigh(), 0x4u);

    b.gpio().setInputLevels(0x30);
    EXPECT_EQ(b.read(kGpioaBase + gpio::DIN31_0), 0x34u);  // driven pins, then the board's levels
    b.clearLogs();
    EXPECT_TRUE(b.gpio().changes().empty());
}
