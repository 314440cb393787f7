// The bench's own statement of the wire: the line framer, the frame parser and checksum, and what
// the waits and the expectations add up to.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/expected.h"
#include "protocol/line.h"
#include "protocol/link.h"
#include "protocol/timing.h"

namespace {

using protocol::LinePiece;
using Kind = protocol::LinePiece::Kind;

// Feeds the stream byte by byte, giving byte i the time i seconds, so a piece's time can be
// checked against its last position. A number b in breaksBefore calls breakLine just before byte b
// is added.
std::vector<LinePiece> frameAll(const std::string &stream, const std::vector<size_t> &breaksBefore = {})
{
    protocol::LineFramer framer;
    std::vector<LinePiece> pieces;
    for (size_t i = 0; i < stream.size(); ++i) {
        for (size_t b : breaksBefore)
            if (b == i) framer.breakLine(pieces);
        framer.add(static_cast<uint8_t>(stream[i]), static_cast<double>(i), pieces);
    }
    // Without finish, bytes still held by the framer, such as a line cut short or a last CR, would
    // be missing from the pieces.
    framer.finish(pieces);
    return pieces;
}

// Writes the pieces as kind and length, so a whole framing compares as one string, such as "lead17
// line37 stray1".
std::string kinds(const std::vector<LinePiece> &pieces)
{
    std::string s;
    for (const LinePiece &p : pieces) {
        if (!s.empty()) s += ' ';
        switch (p.kind) {
        case Kind::line: s += "line"; break;
        case Kind::cut: s += "cut"; break;
        case Kind::lead: s += "lead"; break;
        case Kind::stray: s += "stray"; break;
        }
        s += std::to_string(p.bytes.size());
    }
    return s;
}

TEST(LineFramer, CutsTheStreamIntoLinesAtCrLf)
{
    const std::string a = protocol::lineShowing("1.19981"), b = protocol::lineShowing("10.0001");
    // The CR takes the place of one character of the number, so the line keeps its 37 bytes.
    const std::string withCr = protocol::lineShowing("1.\r9981");  // a CR not followed by LF is data
    struct Case {
        const char *name;
        std::string stream;
        std::vector<size_t> breaks;
        const char *pieces;
    };
    // A line starts with its CR LF and is complete at 37 bytes. Bytes before the first line are a
    // lead only if they are fewer than a line and a line follows them: 17 bytes then a line give
    // lead17, the same 17 alone give stray17. Strays are handed out in pieces of at most 37, so 80
    // bytes come as 37, 37 and 6. In the last row the break falls between CR and LF: the CR ends
    // the cut piece of 6, and the LF begins 31 stray bytes.
    const Case cases[] = {
        {"joined mid-line, two lines, a CR at the end", a.substr(20) + a + b + "\r", {}, "lead17 line37 line37 stray1"},
        {"a CR LF breaks off a line under way", a.substr(0, 20) + b, {}, "cut20 line37"},
        {"a lone CR inside a line", withCr + a, {}, "line37 line37"},
        {"no CR LF at all: nothing was joined", std::string(80, 'z'), {}, "stray37 stray37 stray6"},
        {"a tail no line follows", a.substr(20), {}, "stray17"},
        {"a lead as long as a line is no line's tail", std::string(40, 'z') + a, {}, "stray37 stray3 line37"},
        {"bytes between lines", a + "xy" + b, {}, "line37 stray2 line37"},
        {"a break cuts the line, what follows is stray", a.substr(0, 30) + a.substr(30), {30}, "cut30 stray7"},
        {"a break between lines changes nothing", a + b, {37}, "line37 line37"},
        {"a line cut by the end", b + a.substr(0, 12), {}, "line37 cut12"},
        {"a CR held at a break is data", a.substr(0, 5) + "\r\n" + a.substr(7), {6}, "cut6 stray31"},
    };
    for (const Case &c : cases) {
        const std::vector<LinePiece> pieces = frameAll(c.stream, c.breaks);
        EXPECT_EQ(kinds(pieces), c.pieces) << c.name;
        // Every byte in exactly one piece, in order, each piece timed by its last byte.
        std::string joined;
        uint64_t next = 0;
        for (const LinePiece &p : pieces) {
            // Each piece must start where the one before ended, so a byte lost or given twice
            // fails here even when the kinds look right.
            EXPECT_EQ(p.first, next) << c.name;
            EXPECT_EQ(p.last, p.first + p.bytes.size() - 1) << c.name;
            EXPECT_EQ(p.seconds, static_cast<double>(p.last)) << c.name;
            joined += p.bytes;
            next = p.last + 1;
        }
        EXPECT_EQ(joined, c.stream) << c.name;
    }
}

// finish must also forget the line under way. If it did not, the 17 bytes that follow would
// complete the 20 before them into one line; instead they are the lead of a new stream.
TEST(LineFramer, StartsAfreshAfterTheEnd)
{
    protocol::LineFramer framer;
    std::vector<LinePiece> pieces;
    const std::string line = protocol::lineShowing("0.49975");
    for (char ch : line.substr(0, 20)) framer.add(static_cast<uint8_t>(ch), 0, pieces);
    framer.finish(pieces);
    for (char ch : line.substr(20) + line) framer.add(static_cast<uint8_t>(ch), 0, pieces);
    EXPECT_EQ(kinds(pieces), "cut20 lead17 line37");
}

TEST(Line, FieldsAndTerminalView)
{
    const std::string line = protocol::lineShowing("1.19981");
    ASSERT_EQ(line.size(), protocol::kLineBytes);
    // The literal is split after the zeros because "\0" followed by "1" would be read as the
    // single octal escape \01. The length 37 keeps the zeros from ending the string.
    EXPECT_EQ(line, std::string("\r\n P1 Obj1 Distance (m): \0\0\0\0\0"
                                "1.19981",
                                37));
    EXPECT_EQ(line.substr(protocol::kLabelStart, protocol::kLabelChars), protocol::kLabel);
    protocol::DistanceLine shown{line, 1.8534};
    EXPECT_EQ(protocol::displayLine(shown), "   1.853 s  P1 Obj1 Distance (m): \u00B7\u00B7\u00B7\u00B7\u00B71.19981");
    EXPECT_EQ(protocol::numberField(shown), "1.19981");
    // The number starts at byte 30, so byte 32 is the first digit after the point. A control byte
    // there shows as \x07, while the zeros that pad the number show as middle dots.
    shown.bytes[32] = '\x07';
    EXPECT_NE(protocol::displayLine(shown).find("1.\\x079981"), std::string::npos);
}

TEST(Link, ChecksumsOfTheProtocolsWorkedFrames)
{
    struct Case {
        uint8_t code;
        std::vector<uint8_t> payload;
        uint8_t address;
        uint8_t checksum;
    };
    // The checksum adds the command and payload bytes, folds each carry back into the sum and
    // inverts it; the sync byte is left out. SRR with 0xF7 sums to 0x100, folds to 0x01 and gives
    // 0xFE. The address counts in the top three bits of the command: P1BL at address 1 is 0x20 +
    // 0x01 = 0x21, inverted 0xDE. A broadcast command ignores it, so BC_P1BL gives 0xED at
    // addresses 0 and 5.
    const Case cases[] = {
        {protocol::P1BL, {1}, 0, 0xFE},         {protocol::UMR, {}, 0, 0xFA},
        {protocol::SRR, {0x26}, 0, 0xD0},       {protocol::SRW, {64, 128}, 0, 0x35},
        {protocol::SRW, {64, 0}, 0, 0xB5},      {protocol::BC_RW, {64, 128}, 0, 0x29},
        {protocol::SRR, {0xF7}, 0, 0xFE},       {protocol::SRW, {0xFF, 0xFF}, 0, 0xF5},
        {protocol::SRW, {0x00, 0x00}, 0, 0xF5}, {protocol::P1BL, {1}, 1, 0xDE},
        {protocol::BC_P1BL, {1}, 0, 0xED},      {protocol::BC_P1BL, {1}, 5, 0xED},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> f = protocol::frame(c.code, c.payload, c.address);
        ASSERT_EQ(f.size(), static_cast<size_t>(protocol::frameLength(c.code))) << protocol::codeName(c.code);
        EXPECT_EQ(f[1], c.code) << "the command byte carries no address";
        EXPECT_EQ(f.back(), c.checksum) << protocol::codeName(c.code) << " at address " << int(c.address);
    }
    // Sync, command and checksum take three bytes, so these lengths stand for payloads of 43, 32
    // and 7. A code the protocol does not have gives -1.
    EXPECT_EQ(protocol::frameLength(protocol::EEBW), 46);
    EXPECT_EQ(protocol::frameLength(protocol::THRBW), 35);
    EXPECT_EQ(protocol::frameLength(protocol::TVGBW), 10);
    EXPECT_EQ(protocol::payloadLength(26), -1);
}

TEST(FrameParser, FramesControllerOutAsTheChipDoes)
{
    protocol::FrameParser parser;
    std::vector<protocol::Frame> frames;
    size_t stray = 0;
    // Sends the bytes 20 us apart from the time at. The address is what the checksum is checked
    // with, as the command byte does not carry it.
    auto feed = [&](const std::vector<uint8_t> &bytes, double at, uint8_t address = 0) {
        for (uint8_t b : bytes) {
            // The gap is looked at before the byte is added: a frame the silence has ended must be
            // closed first, or the new sync byte would be taken as its payload.
            if (auto cut = parser.expire(at)) frames.push_back(*cut);
            protocol::Frame ended;
            const protocol::FrameParser::Took took = parser.add(b, at, address, ended);
            if (took == protocol::FrameParser::Took::stray) ++stray;
            if (took == protocol::FrameParser::Took::ended) frames.push_back(ended);
            at += 20e-6;
        }
    };
    feed({0x00, 0x12}, 0);                                  // stray before any sync byte
    feed(protocol::frame(protocol::SRW, {0x40, 0x80}), 1);  // ok
    feed({0x55, 0x09, 0x26, 0xD1}, 2);                      // bad checksum
    feed({0x55, 0x1F}, 3);                                  // bad code
    feed({0x55, 0x10, 0x88, 0x88}, 4);                      // threshold block write cut short...
    // Sync, code and two payload bytes are in, so the next byte would be number 4, counted from 0.
    EXPECT_EQ(parser.nextPosition(), 4);
    feed(protocol::frame(protocol::P1BL, {1}, 3), 4.5, 3);  // ...abandoned by the gap; ok at address 3
    EXPECT_EQ(stray, 2u);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].verdict, protocol::FrameVerdict::ok);
    EXPECT_EQ(frames[0].bytes(), protocol::frame(protocol::SRW, {0x40, 0x80}));
    EXPECT_EQ(frames[1].verdict, protocol::FrameVerdict::badChecksum);
    EXPECT_EQ(frames[1].expectedChecksum, 0xD0);
    EXPECT_EQ(frames[2].verdict, protocol::FrameVerdict::badCode);
    EXPECT_EQ(frames[3].verdict, protocol::FrameVerdict::incomplete);
    EXPECT_EQ(frames[3].payload.size(), 2u);
    // An abandoned frame is timed by the last byte it got, not by the later moment at which the
    // gap was noticed.
    EXPECT_DOUBLE_EQ(frames[3].lastByteSeconds, 4 + 3 * 20e-6);
    EXPECT_EQ(frames[4].verdict, protocol::FrameVerdict::ok);
    EXPECT_EQ(frames[4].code, protocol::P1BL);
}

TEST(Expected, WhatTheLoopPutsOnTheWire)
{
    EXPECT_EQ(protocol::passFrames(),
              (protocol::Bytes{0x55, 0x00, 0x01, 0xFE, 0x55, 0x05, 0xFA, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE}));
    EXPECT_EQ(protocol::thresholdFramePreset1().size(), 35u);
    EXPECT_EQ(protocol::thresholdFramePreset1().back(), 0x85);
    EXPECT_EQ(protocol::eepromFramePreset0().size(), 46u);
    EXPECT_EQ(protocol::eepromFramePreset0().back(), 0x3A);
    // The threshold and EEPROM frames are sent once, then 12 bytes for each of the two passes.
    EXPECT_EQ(protocol::linkFromReset(2).size(), 35u + 46u + 24u);
    // 41,806,000 cycles in 1.741917 s puts the clock at 24 MHz.
    EXPECT_EQ(protocol::kPassCycles, 41806000u);
    EXPECT_NEAR(protocol::kPassSeconds, 1.7419, 1e-4);
    EXPECT_EQ(protocol::uartSettingsText(), "9600 8N1");
    EXPECT_EQ(protocol::pinName(protocol::kSpiClockPin), "PA11");
    EXPECT_EQ(protocol::staticHighMask(), 0x10820004u);
}

TEST(Expected, DistanceTextOfATimeOfFlight)
{
    struct Case {
        unsigned timeOfFlightUs;
        const char *text;
    };
    // The truncations the firmware shows: 1.2 m is 6997 us, its half 3498 us; 60 us is 0.01029 m
    // held below; above 10 m the fifth decimal is not sent; a high line reads 0xFFFF.
    const Case cases[] = {{0, "0.00000"},     {1, "0.00000"},     {60, "0.01028"},    {6997, "1.19981"},
                          {58309, "9.99982"}, {58333, "10.0039"}, {65535, "11.2390"}, {0x1FFFF, "11.2390"}};
    // The time is halved in whole microseconds, multiplied by 0.000343 and cut, not rounded: 6997
    // gives 3498, then 1.199814 m, shown as 1.19981. Values above 65535 read as 65535.
    for (const Case &c : cases) EXPECT_EQ(protocol::distanceText(c.timeOfFlightUs), c.text) << c.timeOfFlightUs;
    struct Metres {
        unsigned tof;
        double metres;
    };
    // The metres are compared exactly, since the text depends on the last bit: 60 us gives a
    // double just under 0.01029, which is why it is shown as 0.01028. 3000 and 3001 agree because
    // both halve to 1500.
    for (Metres c :
         {Metres{3000, 0.5145}, Metres{3001, 0.5145}, Metres{60, 0.010289999999999999}, Metres{0, 0.0}, Metres{1, 0.0},
          Metres{2, 0.000343}, Metres{6997, 1.199814}, Metres{58310, 10.000165}, Metres{65535, 11.239080999999999}})
        EXPECT_EQ(protocol::metresFromTimeOfFlight(c.tof), c.metres) << c.tof;
    EXPECT_EQ(protocol::controllerInHighText(), "11.2390");
    EXPECT_EQ(protocol::controllerInLowText(), "0.00000");
    // numberText keeps five decimals even here, where distanceText has dropped the fifth by 10 m.
    EXPECT_EQ(protocol::numberText(123.456), "123.45600");
}

}  // namespace
