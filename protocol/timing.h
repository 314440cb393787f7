// The board's clock, the two lines' settings, the pins a probe goes on and the waits that pace
// everything, as the bench knows them; every derived figure follows from these at compile time.
#ifndef PROTOCOL_TIMING_H
#define PROTOCOL_TIMING_H

#include <array>
#include <cstdint>
#include <string>

#include "protocol/line.h"
#include "protocol/link.h"

namespace protocol {

// The CPU clock: every wait below is a count of its cycles.
constexpr uint32_t kCpuHz = 24000000;

// UART0, transmit only: 8 data bits, no parity, one stop bit, idle high.
constexpr uint32_t kUartBaud = 9600;
constexpr int kUartDataBits = 8;
constexpr int kUartStopBits = 1;
constexpr bool kUartParity = false;
constexpr int kUartCharBits = 1 + kUartDataBits + (kUartParity ? 1 : 0) + kUartStopBits;
static_assert(kCpuHz % kUartBaud == 0, "a UART bit is a whole number of CPU cycles");
constexpr uint32_t kUartBitCycles = kCpuHz / kUartBaud;
constexpr uint32_t kUartCharCycles = kUartCharBits * kUartBitCycles;

// "9600 8N1", as a serial terminal is told it.
inline std::string uartSettingsText()
{
    return std::to_string(kUartBaud) + " " + std::to_string(kUartDataBits) + (kUartParity ? "E" : "N") +
           std::to_string(kUartStopBits);
}

// SPI0, controller: mode 2 (clock idles high, data sampled on the falling first edge), 8-bit
// frames least significant bit first, no chip select.
constexpr uint32_t kSpiBitRate = 1000000;
constexpr int kSpiClockPolarity = 1;
constexpr int kSpiClockPhase = 0;
constexpr bool kSpiLsbFirst = true;
constexpr int kSpiFrameBits = 8;
static_assert(kCpuHz % kSpiBitRate == 0, "an SPI bit is a whole number of CPU cycles");
constexpr uint32_t kSpiBitCycles = kCpuHz / kSpiBitRate;
constexpr uint32_t kSpiByteCycles = kSpiFrameBits * kSpiBitCycles;

// Port A pins: where each line leaves the part and where a probe goes.
constexpr int kSpiClockPin = 11;
constexpr int kControllerOutPin = 18;
constexpr int kControllerInPin = 4;
constexpr int kUartTxPin = 27;
constexpr int kUartRxPin = 26;  // enabled by the board, never read
constexpr std::array<int, 4> kStaticHighPins = {2, 17, 23, 28};

constexpr uint32_t staticHighMask()
{
    uint32_t mask = 0;
    for (int pin : kStaticHighPins) mask |= uint32_t(1) << pin;
    return mask;
}

// "PA11".
inline std::string pinName(int pin) { return "PA" + std::to_string(pin); }

// What a trace calls a probed line: its function, an underscore, its pin ("SCLK_PA11"), so that
// a viewer shows both; the functions are the part's own names of the pins' roles.
constexpr char kSpiClockFunction[] = "SCLK";
constexpr char kControllerOutFunction[] = "PICO";
constexpr char kControllerInFunction[] = "POCI";
constexpr char kUartTxFunction[] = "TX";
constexpr char kStaticHighFunction[] = "HIGH";
inline std::string signalName(const std::string &function, int pin) { return function + "_" + pinName(pin); }

// The pin a signal name ends in ("PA11" of "SCLK_PA11"); a name without a function part is its
// own pin.
inline std::string pinOfSignalName(const std::string &name)
{
    const size_t cut = name.rfind('_');
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

// The waits, in CPU cycles.
constexpr uint32_t kByteGapCycles = 500;                 // after every SPI byte, filler bytes included
constexpr uint32_t kCharGapCycles = 1000000;             // after every UART character
constexpr uint32_t kThresholdWriteWaitCycles = 2400000;  // after a threshold block write (and a TVG block write)
constexpr uint32_t kEepromWriteWaitCycles = 1200000;     // after the EEPROM block write
constexpr uint32_t kRegisterWaitCycles = 240000;         // after a single-register write or read request
constexpr uint32_t kEchoDumpWaitCycles = 10000;          // after switching the echo data dump on
constexpr uint32_t kMeasuringWaitCycles = 4800000;       // from burst-and-listen to the result request

// Each paced byte has left the line before the next is written.
static_assert(kSpiByteCycles < kByteGapCycles, "an SPI byte outlasts the byte gap");
static_assert(kUartCharCycles < kCharGapCycles, "a UART character outlasts the character gap");

// One pass of the loop: the burst-and-listen frame for one object, the measuring wait, the result
// request with the filler bytes of its reply, then the line, every byte followed by its wait:
// 41,806,000 cycles, 1.742 s.
constexpr int kLoopObjects = 1;
constexpr uint64_t kPassSpiBytes = frameLength(P1BL) + frameLength(UMR) + replyLength(kLoopObjects);
constexpr uint64_t kPassCycles = kPassSpiBytes * kByteGapCycles + kMeasuringWaitCycles + kLineBytes * kCharGapCycles;
constexpr double kPassSeconds = double(kPassCycles) / kCpuHz;

// How far a board's timing may stray from the figures above and still meet the protocol, relative:
// every wait (the character gap between two bytes of a line, the measuring wait) and the pass
// period, and the two links' bit rates.
constexpr double kTimingTolerance = 0.01;
constexpr double kRateTolerance = 0.02;

constexpr double secondsOf(uint64_t cycles) { return double(cycles) / kCpuHz; }

}  // namespace protocol

#endif
