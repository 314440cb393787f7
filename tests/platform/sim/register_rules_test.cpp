// Register use the part forbids, as the models find it: configuration written while a peripheral
// is enabled, writes to read-only registers, unkeyed writes and unpowered accesses, each counted
// with its first instance, and the sequences the part allows left alone.
#include <string>
#include <vector>

#include "sim_fixture.h"

using namespace mspm0;
using simboard::RegisterRule;

namespace {

// Drives single register accesses into the simulated board and checks which rule each one breaks.
// The first test is a table: each row starts from a power-on reset, powers the peripherals, plays
// its accesses and compares the rule's count and first recorded instance. The second follows one
// sequence to see what the registers keep after a forbidden write and that later violations leave
// the first record alone. Both read the same bus counters, so any set-up access that broke a rule
// would upset the expected numbers.
struct Access {
    uint32_t address;
    uint32_t value;
    // Defaults to a write, so a row gives the third value only for a read, where the data value
    // goes unused.
    bool write = true;
};

// Keeping the reset bits means that this write changes nothing but ENABLE: 0x38 becomes 0x39.
constexpr uint32_t kUartOn = uart::CTL0_RESET | uart::CTL0_ENABLE;
constexpr uint32_t kSpiOn = spi::CTL1_RESET | spi::CTL1_ENABLE;  // a controller, enabled

// One row of the table. The count is both the total for its rule and the total over all rules, so
// a row can break one rule only.
struct Case {
    const char *why;
    std::vector<Access> accesses;  // after GPIOA, UART0 and SPI0 are powered
    RegisterRule rule;
    uint64_t count;
    const char *first;  // "PERIPHERAL REGISTER" of the first instance; "" for none
    // Compared only when the count is above zero, as is the name of the first instance.
    bool confirmed;
};

// Must run before the accesses of a test, or those to GPIOA, UART0 and SPI0 would count as
// unpowered. The key keeps these writes from being counted themselves.
void power(simboard::Board &b)
{
    for (uint32_t base : {kGpioaBase, kUart0Base, kSpi0Base}) b.write(base + pwr::PWREN, pwr::PWREN_KEY | pwr::PWREN_ENABLE);
}

}  // namespace

TEST_F(SimBoard, RegisterUseThePartForbidsIsCountedWithItsFirstInstance)
{
    const uint32_t u = kUart0Base, s = kSpi0Base;
    const RegisterRule configured = RegisterRule::configuredWhileEnabled;
    // The write that sets ENABLE is not counted, since the peripheral is still disabled when it
    // arrives. In the line control row CTL0 therefore adds nothing, LCRH and FBRD add one each,
    // and the count is 2 with LCRH as the first instance. Rewriting CTL0 unchanged or clearing it
    // to disable the UART also counts as allowed.
    const Case table[] = {
        {"the UART configured, then enabled", {{u + uart::IBRD, 156}, {u + uart::LCRH, 0x30}, {u + uart::CTL0, kUartOn}},
         configured, 0, "", true},
        {"ENABLE set together with configuration", {{u + uart::CTL0, kUartOn | uart::CTL0_FEN | (1u << 15)}}, configured,
         0, "", true},
        {"line control after ENABLE", {{u + uart::CTL0, kUartOn}, {u + uart::LCRH, 0x30}, {u + uart::FBRD, 16}},
         configured, 2, "UART0 LCRH", true},
        {"a divisor rewritten while enabled", {{u + uart::CTL0, kUartOn}, {u + uart::IBRD, 0}}, configured, 1,
         "UART0 IBRD", true},
        {"oversampling changed while enabled", {{u + uart::CTL0, kUartOn}, {u + uart::CTL0, kUartOn | (1u << 15)}},
         configured, 1, "UART0 CTL0", true},
        {"enabled UART0 rewritten as it is", {{u + uart::CTL0, kUartOn}, {u + uart::CTL0, kUartOn}}, configured, 0, "",
         true},
        {"disabled with its fields cleared, then configured",
         {{u + uart::CTL0, kUartOn}, {u + uart::CTL0, 0}, {u + uart::CLKSEL, uart::CLKSEL_BUSCLK}}, configured, 0, "",
         true},
        {"the SPI's divisor after ENABLE", {{s + spi::CTL1, kSpiOn}, {s + spi::CLKCTL, 11}, {s + spi::IFLS, 0x12}},
         configured, 2, "SPI0 CLKCTL", false},
        {"the SPI's role changed while enabled", {{s + spi::CTL1, kSpiOn}, {s + spi::CTL1, spi::CTL1_ENABLE}}, configured,
         1, "SPI0 CTL1", true},
        {"the SPI's bit order changed while enabled", {{s + spi::CTL1, kSpiOn}, {s + spi::CTL1, kSpiOn | spi::CTL1_MSB}},
         configured, 0, "", true},
        {"UART0 STAT written", {{u + uart::STAT, 0xFF}}, RegisterRule::readOnlyWrite, 1, "UART0 STAT", true},
        {"SPI0 RXDATA written", {{s + spi::RXDATA, 1}}, RegisterRule::readOnlyWrite, 1, "SPI0 RXDATA", true},
        {"the power block's STAT written", {{s + pwr::STAT, 1}}, RegisterRule::readOnlyWrite, 1, "SPI0 STAT", true},
        {"GPIOA DIN31_0 written", {{kGpioaBase + gpio::DIN31_0, 1}}, RegisterRule::readOnlyWrite, 1, "GPIOA DIN31_0",
         false},
        {"BORCLRCMD without its key", {{kSysctlBase + sysctl::BORCLRCMD, sysctl::BORCLRCMD_GO}},
         RegisterRule::unkeyedWrite, 1, "SYSCTL BORCLRCMD", true},
        {"UART0 powered off, then read", {{u + pwr::PWREN, pwr::PWREN_KEY}, {u + uart::CTL0, 0, false}},
         RegisterRule::unpoweredAccess, 1, "UART0 CTL0", true},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(c.why);
        // Clears registers and counters, so no row sees the enabled state or the counts of the row
        // before it.
        b.powerOnReset();
        power(b);
        for (const Access &a : c.accesses) {
            // A forbidden access still returns success, because a register claims the address; the
            // counters alone tell it apart. The last argument is the instruction address that the
            // record should carry.
            if (a.write) EXPECT_TRUE(b.write(a.address, a.value, 4, 0x100));
            else EXPECT_TRUE(b.read(a.address, 4, 0x100));
        }
        const simboard::BusCounters &n = b.counters();
        EXPECT_EQ(n.count(c.rule), c.count);
        EXPECT_EQ(n.forbidden(), c.count) << "no other rule";
        const std::optional<simboard::RegisterUse> &first = n.first[static_cast<size_t>(c.rule)];
        // Rows that expect no violation must have no record at all, and they stop at the check
        // below.
        ASSERT_EQ(first.has_value(), c.count > 0);
        if (!first) continue;
        EXPECT_EQ(std::string(first->peripheral) + " " + first->reg, c.first);
        EXPECT_EQ(first->confirmed, c.confirmed);
        EXPECT_EQ(first->pc, 0x100u);
    }
}

TEST_F(SimBoard, AForbiddenWriteIsKeptOrIgnoredAsThePartDoesAndItsFirstInstanceStays)
{
    power(b);
    b.write(kUart0Base + uart::CTL0, kUartOn);
    // Moves the clock off zero so that the recorded cycle can be told from a default; the IBRD
    // write then lands at cycle 40.
    b.clock().advance(40);
    b.write(kUart0Base + uart::IBRD, 156, 4, 0x200);  // stored all the same: a questionable use, not ignored
    b.write(kUart0Base + uart::FBRD, 16, 4, 0x204);
    b.write(kUart0Base + uart::STAT, 0xFFFF);  // ignored
    EXPECT_EQ(b.uart().ibrdWritten(), 156u);
    // The write set all of bits 8 to 15, so any of them reading back as one would mean the value
    // had been stored.
    EXPECT_EQ(b.read(kUart0Base + uart::STAT).value_or(0) & 0xFF00u, 0u);

    const simboard::BusCounters &n = b.counters();
    const simboard::RegisterUse &first = *n.first[static_cast<size_t>(RegisterRule::configuredWhileEnabled)];
    EXPECT_EQ(first.address, kUart0Base + uart::IBRD);
    EXPECT_EQ(first.value, 156u);
    EXPECT_TRUE(first.write);
    EXPECT_EQ(first.cycle, 40u);
    EXPECT_EQ(first.pc, 0x200u);
    // The STAT write above passed no instruction address, unlike the two divisor writes.
    EXPECT_FALSE(n.first[static_cast<size_t>(RegisterRule::readOnlyWrite)]->pc) << "no instruction given, none kept";

    // The enabled SPI keeps its role whatever is written.
    b.write(kSpi0Base + spi::CTL1, kSpiOn);
    // This value drops the controller bit but keeps ENABLE set, so the role would change if the
    // model took it over.
    b.write(kSpi0Base + spi::CTL1, spi::CTL1_ENABLE);
    EXPECT_TRUE(b.spi().settings().controller);
}
