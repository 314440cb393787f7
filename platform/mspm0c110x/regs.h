// Register map of the MSPM0C110x peripherals the firmware uses, and the one seam through which
// the platform layer touches them. Shared by the register layer and by the models of the parts.
#ifndef PLATFORM_MSPM0C110X_REGS_H
#define PLATFORM_MSPM0C110X_REGS_H

#include <stdint.h>

#include "platform/sysctl.h"

namespace mspm0 {

// Memory map.
constexpr uint32_t kFlashBase = 0x00000000u;
// 16 KB, which is 16 erase sectors of 1 KB.
constexpr uint32_t kFlashSize = 0x4000u;
constexpr uint32_t kFlashSectorSize = 0x400u;  // the erase unit
constexpr uint32_t kSramBase = 0x20000000u;
// 1 KB for data and stack together; the first address past it is 0x20000400.
constexpr uint32_t kSramSize = 0x400u;

constexpr uint32_t kGpioaBase = 0x400A0000u;
constexpr uint32_t kIomuxBase = 0x40428000u;
constexpr uint32_t kSysctlBase = 0x400AF000u;
constexpr uint32_t kUart0Base = 0x40108000u;
constexpr uint32_t kSpi0Base = 0x40468000u;
// Covers the highest offset defined below, 0x1380 in the GPIO block. GPIOA, for example, spans
// 0x400A0000 to 0x400A1FFF.
constexpr uint32_t kPeripheralSpan = 0x2000u;  // each peripheral's registers lie below base + span
constexpr uint32_t kSystemControlBase = 0xE000E000u;  // the core's SysTick, NVIC and control registers
constexpr uint32_t kSystemControlSize = 0x1000u;

// Power and reset block of GPIOA, UART0 and SPI0: a write counts only with its key in bits 31:24.
namespace pwr {
constexpr uint32_t PWREN = 0x800u;
constexpr uint32_t RSTCTL = 0x804u;
constexpr uint32_t STAT = 0x814u;
constexpr uint32_t PWREN_ENABLE = 1u << 0;
// Key and enable bit must go out in one word, 0x26000001; setting the enable bit alone has no
// effect.
constexpr uint32_t PWREN_KEY = 0x26u << 24;
constexpr uint32_t RSTCTL_RESETASSERT = 1u << 0;
// Clears the sticky flag STAT_RESETSTKY. Together with the key and the assert bit the word is
// 0xB1000003.
constexpr uint32_t RSTCTL_RESETSTKYCLR = 1u << 1;
constexpr uint32_t RSTCTL_KEY = 0xB1u << 24;
constexpr uint32_t STAT_RESETSTKY = 1u << 16;
constexpr uint32_t KEY_MASK = 0xFFu << 24;
}  // namespace pwr

// IOMUX: PINCMn at base + 4 * n serves pin PA(n - 1).
namespace iomux {
// Entries count from 1, so the first is at offset 4 and the last, 29, at 0x74.
constexpr uint32_t pincmOffset(uint32_t n) { return 4u * n; }
constexpr uint32_t PF_MASK = 0x3Fu;
// Connects the pin to the function chosen in PF_MASK; both fields are needed for the pin to work.
constexpr uint32_t PC = 1u << 7;
constexpr uint32_t PIPD = 1u << 16;
constexpr uint32_t PIPU = 1u << 17;
constexpr uint32_t INENA = 1u << 18;
constexpr uint32_t HYSTEN = 1u << 19;
constexpr uint32_t HIZ1 = 1u << 25;
constexpr uint32_t INV = 1u << 26;
constexpr uint32_t PF_GPIO = 1u;
constexpr uint32_t kEntries = 29u;
}  // namespace iomux

namespace gpio {
constexpr uint32_t DOUT31_0 = 0x1280u;
// The SET and CLR registers change just the pins whose bits are 1, while a write to DOUT31_0
// replaces all 32 latches.
constexpr uint32_t DOUTSET31_0 = 0x1290u;
constexpr uint32_t DOUTCLR31_0 = 0x12A0u;
constexpr uint32_t DOE31_0 = 0x12C0u;
// Same scheme as DOUTSET31_0, for the output drivers instead of the levels.
constexpr uint32_t DOESET31_0 = 0x12D0u;
constexpr uint32_t DOECLR31_0 = 0x12E0u;
constexpr uint32_t DIN31_0 = 0x1380u;
}  // namespace gpio

namespace sysctl {
constexpr uint32_t SYSOSCCFG = 0x1100u;
constexpr uint32_t MCLKCFG = 0x1104u;
constexpr uint32_t BORTHRESHOLD = 0x1308u;
constexpr uint32_t BORCLRCMD = 0x130Cu;
constexpr uint32_t SYSOSCCFG_FREQ_MASK = 0x3u;
constexpr uint32_t MCLKCFG_MDIV_MASK = 0xFu;
constexpr uint32_t BORTHRESHOLD_LEVEL_MASK = 0x3u;
constexpr uint32_t BORCLRCMD_GO = 1u << 0;
constexpr uint32_t BORCLRCMD_KEY = 0xC7u << 24;
// Taken from platform/sysctl.h, so the firmware and the models share one figure.
constexpr uint32_t kSysoscBaseHz = PLATFORM_SYSOSC_BASE_HZ;
}  // namespace sysctl

namespace uart {
constexpr uint32_t CLKDIV = 0x1000u;
// The SPI block has its clock select at 0x1004 instead, and its STAT sits where this block has
// IBRD. Offsets must be taken from the namespace of the peripheral being accessed.
constexpr uint32_t CLKSEL = 0x1008u;
constexpr uint32_t CTL0 = 0x1100u;
constexpr uint32_t LCRH = 0x1104u;
constexpr uint32_t STAT = 0x1108u;
constexpr uint32_t IBRD = 0x1110u;
constexpr uint32_t FBRD = 0x1114u;
constexpr uint32_t TXDATA = 0x1120u;
constexpr uint32_t RXDATA = 0x1124u;
constexpr uint32_t CLKDIV_RATIO_MASK = 0x7u;
// The clock sources are separate bits, not a numbered field, so a change of source must also clear
// the old bit.
constexpr uint32_t CLKSEL_LFCLK = 1u << 1;
constexpr uint32_t CLKSEL_MFCLK = 1u << 2;
constexpr uint32_t CLKSEL_BUSCLK = 1u << 3;
constexpr uint32_t CTL0_ENABLE = 1u << 0;
constexpr uint32_t CTL0_RXE = 1u << 3;
constexpr uint32_t CTL0_TXE = 1u << 4;
constexpr uint32_t CTL0_MODE_MASK = 0x7u << 8;
constexpr uint32_t CTL0_RTSEN = 1u << 13;
constexpr uint32_t CTL0_CTSEN = 1u << 14;
constexpr uint32_t CTL0_HSE_MASK = 0x3u << 15;
constexpr uint32_t CTL0_HSE_SHIFT = 15u;
constexpr uint32_t CTL0_FEN = 1u << 17;
// Bits 3, 4 and 5: RXE and TXE are already set after a reset, while ENABLE is clear.
constexpr uint32_t CTL0_RESET = 0x38u;
constexpr uint32_t LCRH_PEN = 1u << 1;
constexpr uint32_t LCRH_EPS = 1u << 2;
constexpr uint32_t LCRH_STP2 = 1u << 3;
constexpr uint32_t LCRH_WLEN_MASK = 0x3u << 4;
constexpr uint32_t LCRH_WLEN_SHIFT = 4u;
constexpr uint32_t STAT_BUSY = 1u << 0;
constexpr uint32_t STAT_TXFE = 1u << 6;
constexpr uint32_t STAT_TXFF = 1u << 7;
constexpr uint32_t IBRD_MASK = 0xFFFFu;
// The fraction counts in 64ths. With 16-fold oversampling, 24 MHz and 115200 baud give a divisor
// of 13.02, so IBRD is 13 and FBRD is 1.
constexpr uint32_t FBRD_MASK = 0x3Fu;
}  // namespace uart

namespace spi {
constexpr uint32_t CLKDIV = 0x1000u;
constexpr uint32_t CLKSEL = 0x1004u;
constexpr uint32_t CTL0 = 0x1100u;
constexpr uint32_t CTL1 = 0x1104u;
constexpr uint32_t CLKCTL = 0x1108u;
constexpr uint32_t IFLS = 0x110Cu;
constexpr uint32_t STAT = 0x1110u;
constexpr uint32_t RXDATA = 0x1130u;
constexpr uint32_t TXDATA = 0x1140u;
constexpr uint32_t CLKDIV_RATIO_MASK = 0x7u;
constexpr uint32_t CLKSEL_SYSCLK = 1u << 3;
constexpr uint32_t CTL0_DSS_MASK = 0x1Fu;
constexpr uint32_t CTL0_FRF_MASK = 0x3u << 5;
constexpr uint32_t CTL0_SPO = 1u << 8;
constexpr uint32_t CTL0_SPH = 1u << 9;
constexpr uint32_t CTL0_CSSEL_MASK = 0x3u << 12;
constexpr uint32_t CTL1_ENABLE = 1u << 0;
constexpr uint32_t CTL1_LBM = 1u << 1;
constexpr uint32_t CTL1_CP = 1u << 2;
constexpr uint32_t CTL1_MSB = 1u << 4;
constexpr uint32_t CTL1_PREN = 1u << 5;
constexpr uint32_t CTL1_PES = 1u << 6;
constexpr uint32_t CTL1_PTEN = 1u << 8;
// Only CTL1_CP is set: the SPI leaves reset as a controller, but disabled.
constexpr uint32_t CTL1_RESET = 0x04u;
// Ten bits, so the divider value runs from 0 to 1023.
constexpr uint32_t CLKCTL_SCR_MASK = 0x3FFu;
constexpr uint32_t IFLS_TXIFLSEL_MASK = 0x7u;
constexpr uint32_t IFLS_RXIFLSEL_MASK = 0x7u << 3;
// The value 2 in both threshold fields, bits 2:0 for transmit and 5:3 for receive.
constexpr uint32_t IFLS_RESET = 0x12u;
constexpr uint32_t STAT_TFE = 1u << 0;
constexpr uint32_t STAT_TNF = 1u << 1;
constexpr uint32_t STAT_RFE = 1u << 2;
constexpr uint32_t STAT_RNF = 1u << 3;
constexpr uint32_t STAT_BUSY = 1u << 4;
// In frames. A sender that has queued four without one leaving must wait for STAT_TNF.
constexpr uint32_t kFifoDepth = 4u;
}  // namespace spi

}  // namespace mspm0

// The register seam: volatile accesses on the part, calls into a bus model when hosted.
#if defined(PLATFORM_HOSTED_REGISTERS)
extern "C" uint32_t hw_read32(uint32_t address);
// Declared only: a hosted program has to link definitions of both functions, and every access of
// the register layer then arrives there.
extern "C" void hw_write32(uint32_t address, uint32_t value);
#else
// Volatile keeps the compiler from merging, dropping or reordering these accesses, which matters
// because reading a data register or writing a key has side effects. The cast relies on addresses
// being 32 bits wide.
inline uint32_t hw_read32(uint32_t address) { return *reinterpret_cast<volatile uint32_t *>(address); }
inline void hw_write32(uint32_t address, uint32_t value) { *reinterpret_cast<volatile uint32_t *>(address) = value; }
#endif

#endif
