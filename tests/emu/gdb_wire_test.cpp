// The remote protocol's wire alone: what a debugger's bytes become, and what it hears back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu/gdb_wire.h"

namespace {

// The packets and Ctrl-Cs taken out of `in`, the interrupt as "^C", with everything sent back.
struct Exchange {
    std::vector<std::string> taken;
    std::string heard;
};

// The order matters: acknowledgement mode is set first, then the earlier reply goes out, then all
// bytes arrive in one append. Calling next() until it yields nothing drains every packet and
// interrupt, so refusals and resends are in what was heard as well.
Exchange exchange(const std::string &in, bool acknowledging = true, const std::string &replyTo = "")
{
    Exchange x;
    emu::GdbWire wire([&x](const std::string &bytes) { x.heard += bytes; });
    if (!acknowledging) wire.stopAcknowledging();
    if (!replyTo.empty()) wire.send(replyTo);
    wire.append(in);
    while (auto e = wire.next()) x.taken.push_back(e->kind == emu::GdbWire::Event::Kind::interrupt ? "^C" : e->body);
    return x;
}

TEST(GdbFraming, FramesAcknowledgesAndSendsAgainWhenAsked)
{
    struct Case {
        const char *what;
        std::string in;
        bool acknowledging;
        std::string replyTo;  // a reply sent before the bytes arrive
        std::vector<std::string> taken;
        std::string heard;
    };
    // A packet's two hex digits are the sum of its body's bytes modulo 256: m0,4 gives 6d+30+2c+34
    // = fd, and OK gives 4f+4b = 9a.
    const Case cases[] = {
        {"a packet, acknowledged", "$m0,4#fd", true, "", {"m0,4"}, "+"},
        {"a bad checksum, refused", "$m0,4#00", true, "", {}, "-"},
        {"a checksum that is no hex", "$m0,4#zz", true, "", {}, "-"},
        {"a '$' inside a packet", "$m$0#00$?#3f", true, "", {"?"}, "-+"},
        {"noise and acks between packets, a Ctrl-C among them", "x+\x03$?#3f", true, "", {"^C", "?"}, "+"},
        {"no acknowledgements once they are off", "$m0,4#fd$m0,4#00", false, "", {"m0,4"}, ""},
        {"half a packet waits for the rest", "$m0,4#f", true, "", {}, ""},
        {"a '-' asks for the last reply again", "-", true, "OK", {}, "$OK#9a$OK#9a"},
        {"a '+' settles it: a later '-' repeats nothing", "+-", true, "OK", {}, "$OK#9a"},
        {"without acknowledgements a '-' repeats nothing", "-", false, "OK", {}, "$OK#9a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Exchange x = exchange(c.in, c.acknowledging, c.replyTo);
        EXPECT_EQ(x.taken, c.taken);
        EXPECT_EQ(x.heard, c.heard);
    }
}

TEST(GdbFraming, APacketWithNoEndIsDroppedOnceTooLongAndItsRestIsNoise)
{
    std::string heard;
    emu::GdbWire wire([&heard](const std::string &bytes) { heard += bytes; });
    wire.append("$" + std::string(emu::GdbWire::kMaxPacket, 'g'));
    EXPECT_FALSE(wire.next());
    EXPECT_EQ(heard, "") << "still within a packet's size";
    // The eight extra bytes pass the limit, and the refusal comes at once, with no '#' seen yet.
    wire.append(std::string(8, 'g'));
    EXPECT_FALSE(wire.next());
    EXPECT_EQ(heard, "-");
    // The tail of the dropped packet, its '#00' included, must draw no second '-'; only the new
    // '$' starts a packet again, which adds the '+'.
    wire.append("gg#00$?#3f");
    const auto e = wire.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->body, "?");
    EXPECT_EQ(heard, "-+");
}

TEST(GdbFraming, BinaryDataEscapesTheBytesAPacketCannotCarry)
{
    const std::string data = std::string("a#b$c}d*e") + '\0' + "\xff";
    const std::string escaped = emu::GdbWire::escape(data);
    // An escaped byte becomes '}' and the byte XOR 0x20: '#' 23 to 03, '$' 24 to 04, '}' 7d to ']'
    // 5d, '*' 2a to 0a. The literals are split because a following b or e would be read as another
    // hex digit of the escape. NUL and ff pass unchanged.
    EXPECT_EQ(escaped, std::string("a}\x03" "b}\x04" "c}]d}\x0a" "e") + '\0' + "\xff");
    std::vector<uint8_t> back;
    ASSERT_TRUE(emu::GdbWire::unescape(escaped, back));
    EXPECT_EQ(std::string(back.begin(), back.end()), data);
    EXPECT_FALSE(emu::GdbWire::unescape("ab}", back)) << "an escape with nothing after it";
}

}  // namespace
