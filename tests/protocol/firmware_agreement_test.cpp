// The bench's statement of the wire held against the firmware's own: every code, size, wait, rate
// and pin, the checksum under every address, the frames and the line the driver sends, and the
// digits the host makes of every time of flight.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "firmware/board/board_config.h"
#include "firmware/sonvira/sonvira.h"
#include "firmware_test.h"
#include "protocol/expected.h"
#include "protocol/line.h"
#include "protocol/link.h"
#include "protocol/timing.h"

namespace {

using Protocol = FirmwareTest;

// Compares the two sides' constants only; no driver function runs here. Each side defines its
// values separately, so a change made to one of them fails in this test.
TEST(ProtocolAgreement, CodesSizesWaitsRatesAndPins)
{
    // The position in this table pairs a firmware code with the bench code at the same position
    // below, so both tables must keep the same order.
    const byte *firmwareCodes[] = {&P1BL,    &P2BL,  &P1LO,    &P2LO,     &TNLM,    &UMR,     &TNLR,
                                   &TEDD,    &SD,    &SRR,     &SRW,      &EEBR,    &EEBW,    &TVGBR,
                                   &TVGBW,   &THRBR, &THRBW,   &BC_P1BL,  &BC_P2BL, &BC_P1LO, &BC_P2LO,
                                   &BC_TNLM, &BC_RW, &BC_EEBW, &BC_TVGBW, &BC_THRBW};
    // A higher kMaxCode without a new row here stops the build, before the loop below could read
    // past the end of the table.
    static_assert(sizeof firmwareCodes / sizeof firmwareCodes[0] == protocol::kMaxCode + 1, "every code");
    const protocol::Code benchCodes[] = {
        protocol::P1BL,     protocol::P2BL,    protocol::P1LO,    protocol::P2LO,    protocol::TNLM,  protocol::UMR,
        protocol::TNLR,     protocol::TEDD,    protocol::SD,      protocol::SRR,     protocol::SRW,   protocol::EEBR,
        protocol::EEBW,     protocol::TVGBR,   protocol::TVGBW,   protocol::THRBR,   protocol::THRBW, protocol::BC_P1BL,
        protocol::BC_P2BL,  protocol::BC_P1LO, protocol::BC_P2LO, protocol::BC_TNLM, protocol::BC_RW, protocol::BC_EEBW,
        protocol::BC_TVGBW, protocol::BC_THRBW};
    for (int c = 0; c <= protocol::kMaxCode; ++c)
        EXPECT_EQ(*firmwareCodes[c], benchCodes[c]) << protocol::codeName(benchCodes[c]);
    EXPECT_EQ(syncByte, protocol::kSyncByte);

    // Both values are widened to 64 bits, so sizes, waits, rates, pins and masks of different
    // types fit one table and one comparison.
    struct Figure {
        const char *name;
        uint64_t firmware, bench;
    };
    const Figure figures[] = {
        {"EEPROM block", kEepromBlockSize, protocol::kEepromBlockBytes},
        {"TVG block", kTvgBlockSize, protocol::kTvgBlockBytes},
        {"TVG block offset", kTvgBlockOffset, protocol::kTvgBlockOffset},
        {"threshold block", kThresholdBlockSize, protocol::kThresholdBlockBytes},
        {"objects", kMaxObjects, protocol::kMaxObjects},
        {"byte gap", kByteGapCycles, protocol::kByteGapCycles},
        {"character gap", kCharGapCycles, protocol::kCharGapCycles},
        {"threshold write wait", kBlockWriteWaitCycles, protocol::kThresholdWriteWaitCycles},
        {"EEPROM write wait", kEepromWriteWaitCycles, protocol::kEepromWriteWaitCycles},
        {"register wait", kRegisterWaitCycles, protocol::kRegisterWaitCycles},
        {"echo dump wait", kEchoDumpWaitCycles, protocol::kEchoDumpWaitCycles},
        {"measuring wait", kMeasuringWaitCycles, protocol::kMeasuringWaitCycles},
        {"CPU clock", BOARD_MCLK_HZ, protocol::kCpuHz},
        {"UART baud", BOARD_UART0_BAUD_RATE, protocol::kUartBaud},
        {"SPI bit rate", BOARD_SPI0_BIT_RATE, protocol::kSpiBitRate},
        // PINCM entry n serves PA(n - 1).
        {"SPI clock pin", BOARD_SPI0_SCLK_PINCM - 1u, uint64_t(protocol::kSpiClockPin)},
        {"controller-out pin", BOARD_SPI0_PICO_PINCM - 1u, uint64_t(protocol::kControllerOutPin)},
        {"controller-in pin", BOARD_SPI0_POCI_PINCM - 1u, uint64_t(protocol::kControllerInPin)},
        {"UART TX pin", BOARD_UART0_TX_PINCM - 1u, uint64_t(protocol::kUartTxPin)},
        {"UART RX pin", BOARD_UART0_RX_PINCM - 1u, uint64_t(protocol::kUartRxPin)},
        {"static-high mask", BOARD_STATIC_HIGH_PINS, protocol::staticHighMask()},
    };
    for (const Figure &f : figures) EXPECT_EQ(f.firmware, f.bench) << f.name;
    // The mask in the table above says which outputs are high, while these are the pin-mux entries
    // set up for them. Entry 3 minus 1 gives pin 2, and comparing sets makes the order irrelevant.
    const std::set<int> firmwareHigh = {BOARD_HIGH_PA2_PINCM - 1, BOARD_HIGH_PA17_PINCM - 1, BOARD_HIGH_PA23_PINCM - 1,
                                        BOARD_HIGH_PA28_PINCM - 1};
    EXPECT_EQ(firmwareHigh, std::set<int>(protocol::kStaticHighPins.begin(), protocol::kStaticHighPins.end()));
}

// The payload of `code` as the firmware's globals hold it.
std::vector<uint8_t> firmwarePayload(uint8_t code)
{
    // Every measurement command carries one byte, the number of objects.
    if (protocol::isMeasurement(code)) return {numObj};
    // A broadcast write has the same payload as its addressed form, so the two share a case. A
    // code not listed gives an empty payload.
    switch (code) {
    case protocol::TNLM:
    case protocol::BC_TNLM: return {tempOrNoise};
    case protocol::SRR: return {regAddr};
    case protocol::SRW:
    case protocol::BC_RW: return {regAddr, regData};
    case protocol::EEBW:
    case protocol::BC_EEBW: return {std::begin(sonviraEepromImage), std::end(sonviraEepromImage)};
    case protocol::TVGBW:
    case protocol::BC_TVGBW:
        // Two pointers in braces select the range constructor, so this copies the TVG slice out of
        // the EEPROM image. The two-byte register payload above is, by contrast, a list of two
        // elements.
        return {sonviraEepromImage + kTvgBlockOffset, sonviraEepromImage + kTvgBlockOffset + kTvgBlockSize};
    case protocol::THRBW:
    case protocol::BC_THRBW: return {std::begin(sonviraThresholdImage), std::end(sonviraThresholdImage)};
    default: return {};
    }
}

TEST_F(Protocol, ChecksumOfEveryCodeUnderEveryAddress)
{
    // The fixed seed makes every run use the same bytes, so a failing round can be repeated.
    uint32_t seed = 7;
    // A linear congruential generator whose unsigned arithmetic wraps by definition. The byte
    // comes from bits 16 to 23, because the low bits of such a generator repeat after short
    // periods.
    auto next = [&seed] { return static_cast<byte>((seed = seed * 1103515245u + 12345u) >> 16); };
    for (int round = 0; round < 50; ++round) {
        numObj = next();
        regAddr = next();
        regData = next();
        for (byte &b : sonviraEepromImage) b = next();
        for (byte &b : sonviraThresholdImage) b = next();
        for (uint8_t address = 0; address < 8; ++address) {
            // The firmware takes the address from this global, while the bench's function gets it
            // as an argument.
            uartAddr = address;
            for (uint8_t code = 0; code <= protocol::kMaxCode; ++code) {
                const std::vector<uint8_t> payload = firmwarePayload(code);
                // Checked first, because a payload of the wrong length would otherwise show up
                // only as a puzzling checksum difference. Being fatal, it also ends the run of 50
                // * 8 * 26 = 10400 combinations at the first failure.
                ASSERT_EQ(static_cast<int>(payload.size()), protocol::payloadLength(code)) << protocol::codeName(code);
                ASSERT_EQ(calcChecksum(code), protocol::frameChecksum(code, payload.data(), payload.size(), address))
                    << protocol::codeName(code) << " at address " << int(address) << ", round " << round;
            }
        }
    }
}

// Each byte of `frame` followed by the byte gap, then `wait`.
std::vector<fake::Step> paced(const std::vector<uint8_t> &frame, uint32_t wait = 0)
{
    fake::Trace t;
    t.frame(frame, protocol::kByteGapCycles);
    // A wait of 0 must add no step at all, since the tests compare the step lists entry by entry.
    if (wait) t.wait(wait);
    return t.steps();
}

TEST_F(Protocol, FramesAndWaitsTheDriverSends)
{
    // These are the positions of P1BL to P2LO and of BC_P1BL to BC_P2LO in the code tables above.
    const std::vector<uint8_t> measurementSelectors = {0, 1, 2, 3, 17, 18, 19, 20};
    for (uint8_t selector : measurementSelectors) {
        restart();
        ultrasonicCmd(selector, 3);
        EXPECT_EQ(rec().steps(), paced(protocol::frame(selector, {3}))) << int(selector);
    }
    for (uint8_t objects : {1, 8}) {
        restart();
        // The pull takes no argument, so the number of objects has to come from a measurement
        // command sent first. Clearing the recorder then leaves only the writes of the pull.
        ultrasonicCmd(0, objects);
        rec().clear();
        pullUltrasonicMeasResult();
        protocol::Bytes want = protocol::frame(protocol::UMR, {});
        // The controller has to write a byte for each byte it receives, so the request frame is
        // followed by one filler byte per reply byte. The reply length depends on the number of
        // objects.
        want.insert(want.end(), protocol::replyLength(objects), protocol::kFillerByte);
        EXPECT_EQ(rec().spiWrites(), want) << int(objects) << " objects";
    }
    restart();
    registerWrite(0x40, 0x80);
    EXPECT_EQ(rec().steps(), paced(protocol::frame(protocol::SRW, {0x40, 0x80}), protocol::kRegisterWaitCycles));
    restart();
    initThresholds(1);
    EXPECT_EQ(rec().steps(), paced(protocol::thresholdFramePreset1(), protocol::kThresholdWriteWaitCycles));
    restart();
    defaultSonvira(0);
    EXPECT_EQ(rec().steps(), paced(protocol::eepromFramePreset0(), protocol::kEepromWriteWaitCycles));
}

TEST_F(Protocol, TheLineTheDriverSends)
{
    uartSend(1.199814);
    const std::vector<uint8_t> sent = rec().uartWrites();
    const std::string line = protocol::lineShowing("1.19981");
    EXPECT_EQ(std::string(sent.begin(), sent.end()), line);
    // Collects only the delays, in order; the characters were compared above.
    std::vector<uint32_t> waits;
    for (const fake::Step &s : rec().steps())
        if (s.op == fake::Op::delay) waits.push_back(s.value);
    // Parentheses select the constructor taking a count and a value: one gap for each byte of the
    // line, the last one included.
    EXPECT_EQ(waits, std::vector<uint32_t>(protocol::kLineBytes, protocol::kCharGapCycles));
}

TEST_F(Protocol, HostDigitsOfEveryTimeOfFlightAreTheFirmwares)
{
    // Tries all 65536 values of the two-byte result. The counter is wider than 16 bits, because a
    // 16-bit one would wrap to 0 and never end the loop.
    for (unsigned t = 0; t <= 0xFFFF; ++t) {
        // The high byte goes first: 0x1234 is stored as 0x12 in [1] and 0x34 in [2], the place
        // from which the result of object 0 is computed.
        ultraMeasResult[1] = static_cast<byte>(t >> 8);
        ultraMeasResult[2] = static_cast<byte>(t);
        char text[20];
        // The filler makes any character the conversion leaves unwritten show up as a '#' in the
        // comparison.
        std::memset(text, '#', sizeof text);
        doubleToString(printUltrasonicMeasResult(0), text);
        // Takes exactly kNumberChars characters, so the comparison does not depend on a
        // terminating zero. Being fatal, it reports the first wrong time instead of thousands.
        ASSERT_EQ(std::string(text, protocol::kNumberChars), protocol::distanceText(t)) << t << " us";
    }
}

}  // namespace
