#include <string>
#include <vector>

#include "emu/gdb_server.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/targets.h"

namespace fuzz {

namespace {

void put16(std::vector<uint8_t> &b, uint16_t h)
{
    b.push_back(uint8_t(h));
    b.push_back(uint8_t(h >> 8));
}

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A small image: the vector table, Default_Handler ("b .") at 0xC0, then main: a store to UART0's
// IBRD, a call of the 4-cycle delay loop and a branch back.
emu::Image tinyImage()
{
    std::vector<uint8_t> b(0xC4, 0);
    put32(b, 0, 0x20000400);
    put32(b, 4, 0xC5);
    for (size_t vector = 2; vector < 0xC0 / 4; ++vector) put32(b, 4 * vector, 0xC1);
    b[0xC0] = 0xFE;
    b[0xC1] = 0xE7;
    // 0xC4 ldr r2,[pc,#24] (the literal at 0xE0); 0xC6 str r1,[r2]; 0xC8 movs r0,#100; 0xCA bl 0xD4;
    // 0xCE b 0xC4; 0xD0 nop; 0xD2 nop; 0xD4 the delay loop; 0xDE nop
    for (uint16_t h : {0x4A06, 0x6011, 0x2064, 0xF000, 0xF803, 0xE7F9, 0xBF00, 0xBF00, 0x3802, 0x3804, 0x46C0,
                       0xD2FC, 0x4770, 0xBF00})
        put16(b, h);
    b.resize(0xE4);
    put32(b, 0xE0, 0x40109110);
    emu::Image image;
    image.addSegment(0, b);
    image.addSymbol({"Default_Handler", 0xC0, 2, true});
    image.addSymbol({"DL_Common_delayCycles", 0xD4, 10, true});
    return image;
}

// A reply is an ack or a whole packet with its checksum.
bool wellFormed(const std::string &reply)
{
    if (reply == "+" || reply == "-") return true;
    if (reply.size() < 4 || reply[0] != '$' || reply[reply.size() - 3] != '#') return false;
    unsigned sum = 0;
    for (size_t i = 1; i + 3 < reply.size(); ++i) sum += static_cast<unsigned char>(reply[i]);
    char tail[3];
    std::snprintf(tail, sizeof tail, "%02x", sum & 0xFF);
    return reply.compare(reply.size() - 2, 2, tail) == 0;
}

}  // namespace

int gdbPackets(const uint8_t *data, size_t size)
{
    static const emu::Image image = tinyImage();
    sim::RunSetup setup;
    setup.lines = 1;
    setup.keepLogs = false;
    emu::Emulator emulator(image, setup);
    emu::GdbOptions options;
    options.historySeconds = 60;  // the way back is fuzzed too: bs, bc and changes made in the past
    options.sceneObject = [](const std::vector<std::string> &words, sim::SceneObject &object) {
        if (words[0] == "bad") return std::string("'bad' is not a distance");
        object.distanceMetres = double(words[0].size());
        return std::string();
    };
    std::vector<std::string> replies;
    const auto server =
        emu::GdbServer::detached(emulator, options, [&replies](const std::string &bytes) { replies.push_back(bytes); });
    // In two parts, so that a packet may arrive cut in two.
    const std::string input(reinterpret_cast<const char *>(data), size);
    server->feed(input.substr(0, input.size() / 2));
    server->feed(input.substr(input.size() / 2));
    for (const std::string &r : replies) FUZZ_CHECK(wellFormed(r));
    // Whatever the debugger left set up, the core runs on it.
    if (!server->halted()) {
        emulator.runFor(5000);
        server->afterRun();
    }
    return 0;
}

}  // namespace fuzz
