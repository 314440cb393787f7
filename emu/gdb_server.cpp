#include "emu/gdb_server.h"

#include <chrono>
#include <memory>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

#include <asio/ip/tcp.hpp>

#include "emu/board_commands.h"
#include "emu/tcp_end.h"
#include "protocol/hex.h"
#include "protocol/input_error.h"

namespace emu {

namespace {

using asio::ip::tcp;

// The registers by their numbers in the target description, which CoreRegister's order is.
constexpr size_t kRegisterCount = kCoreRegisterCount;
CoreRegister numbered(size_t n) { return static_cast<CoreRegister>(n); }

constexpr size_t kWatchpoints = 2;  // the part's watchpoint comparators
constexpr size_t kMaxPacket = GdbWire::kMaxPacket;
constexpr size_t kMaxPending = 1 << 20;  // replies a debugger leaves unread before it counts as gone

// Replies, named by what they say. The error numbers are the errno values stubs commonly give;
// gdb shows them and does not read them.
constexpr char kReplyOk[] = "OK";
constexpr char kReplyUnsupported[] = "";          // the debugger falls back or says so
constexpr char kReplyNoDocument[] = "E00";        // a qXfer object the server does not have
constexpr char kReplyMalformed[] = "E01";         // the packet's arguments cannot be read
constexpr char kReplyNoAccess[] = "E14";          // EFAULT: nothing there takes the access
constexpr char kReplyNoComparator[] = "E28";      // ENOSPC: no breakpoint or watchpoint unit for it
constexpr char kReplyBadRegister[] = "E45";       // no such register, or a value that cannot be read
// The core is thread 1 of process 1, in the multiprocess form of thread ids (see qSupported).
constexpr char kStopInterrupted[] = "T02thread:p1.1;";  // SIGINT: a Ctrl-C, or a debugger that attached
constexpr char kStopTrapped[] = "T05thread:p1.1;";      // SIGTRAP: a step ended, or a reset halted
constexpr char kStopNoHistory[] = "T05replaylog:begin;thread:p1.1;";  // gone back as far as the history goes
constexpr char kExitedClean[] = "W00;process:1";
constexpr char kExitedFault[] = "X0b;process:1";  // SIGSEGV: the run ended on a fault

// The order must stay that of kRegisters: GDB numbers the registers from regnum 0 upward as they
// are listed and uses those numbers in g, G, p and P.
const char kTargetXml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "<architecture>arm</architecture>\n"
    "<feature name=\"org.gnu.gdb.arm.m-profile\">\n"
    "<reg name=\"r0\" bitsize=\"32\" regnum=\"0\"/>\n"
    "<reg name=\"r1\" bitsize=\"32\"/>\n<reg name=\"r2\" bitsize=\"32\"/>\n<reg name=\"r3\" bitsize=\"32\"/>\n"
    "<reg name=\"r4\" bitsize=\"32\"/>\n<reg name=\"r5\" bitsize=\"32\"/>\n<reg name=\"r6\" bitsize=\"32\"/>\n"
    "<reg name=\"r7\" bitsize=\"32\"/>\n<reg name=\"r8\" bitsize=\"32\"/>\n<reg name=\"r9\" bitsize=\"32\"/>\n"
    "<reg name=\"r10\" bitsize=\"32\"/>\n<reg name=\"r11\" bitsize=\"32\"/>\n<reg name=\"r12\" bitsize=\"32\"/>\n"
    "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "<reg name=\"lr\" bitsize=\"32\"/>\n"
    "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "<reg name=\"xpsr\" bitsize=\"32\"/>\n"
    "</feature>\n"
    "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
    "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "<reg name=\"primask\" bitsize=\"32\"/>\n"
    "<reg name=\"control\" bitsize=\"32\"/>\n"
    "</feature>\n"
    "</target>\n";

std::string hexBytes(const uint8_t *bytes, size_t n)
{
    return protocol::hexBytes(bytes, n, "", protocol::HexDigits::lower);
}

std::string hexWord(uint32_t v)  // little-endian, as the target stores it
{
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return hexBytes(b, 4);
}

bool parseHexBytes(const std::string &text, std::vector<uint8_t> &bytes)
{
    // An odd digit count is no whole number of bytes. When a bad digit makes the result false,
    // `bytes` may hold a part of the data.
    if (text.size() % 2) return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = protocol::hexDigit(text[i]), lo = protocol::hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

bool parseHexNumber(const std::string &text, uint64_t &value)
{
    // Sixteen digits fill the 64 bits exactly, so the shift below loses none.
    if (text.empty() || text.size() > 16) return false;
    value = 0;
    for (char c : text) {
        const int n = protocol::hexDigit(c);
        if (n < 0) return false;
        value = value << 4 | uint64_t(n);
    }
    return true;
}

// An address on the core's 32-bit bus: a wider one would be cut to another address.
bool parseAddress(const std::string &text, uint32_t &address)
{
    uint64_t v;
    if (!parseHexNumber(text, v) || v > 0xFFFFFFFFu) return false;
    address = uint32_t(v);
    return true;
}

bool parseWordLe(const std::string &text, uint32_t &value)
{
    std::vector<uint8_t> b;
    // Eight digits make four bytes, which keeps the indexes below in range: 00100020 gives
    // 0x20001000.
    if (text.size() != 8 || !parseHexBytes(text, b)) return false;
    value = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

// "ADDR,LEN" of a range that lies on the bus, its end included.
bool parseRange(const std::string &text, uint32_t &address, uint32_t &length)
{
    const size_t comma = text.find(',');
    uint64_t n;
    if (comma == std::string::npos || !parseAddress(text.substr(0, comma), address) ||
        !parseHexNumber(text.substr(comma + 1), n))
        return false;
    // A length of 2^32 would be cut to 0: an empty read, or a 4 GB write or erase done as nothing.
    if (n > 0xFFFFFFFFu || n > 0x100000000u - address) return false;
    // At 0xFFFFFFF0 the longest length that gets here is 0x10, which ends the range exactly at
    // 2^32.
    length = uint32_t(n);
    return true;
}

std::string memoryMapXml()
{
    std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
        "<memory-map>\n";
    char line[160];
    for (const MemoryRegion &r : memoryMap()) {
        if (r.kind == MemoryRegion::Kind::flash) {
            std::snprintf(line, sizeof line,
                          "<memory type=\"flash\" start=\"%#x\" length=\"%#x\">"
                          "<property name=\"blocksize\">%#x</property></memory>\n",
                          r.base, r.size, r.sector);
        } else {
            std::snprintf(line, sizeof line, "<memory type=\"ram\" start=\"%#x\" length=\"%#x\"/>\n", r.base,
                          r.size);
        }
        xml += line;
    }
    return xml + "</memory-map>\n";
}

// qXfer reads: "OFFSET,LENGTH" of `document`, as binary data.
std::string xferPart(const std::string &document, const std::string &range)
{
    const size_t comma = range.find(',');
    uint64_t offset, length;
    if (comma == std::string::npos || !parseHexNumber(range.substr(0, comma), offset) ||
        !parseHexNumber(range.substr(comma + 1), length))
        return kReplyMalformed;
    if (offset >= document.size()) return "l";
    const std::string part = document.substr(size_t(offset), size_t(std::min<uint64_t>(length, kMaxPacket - 8)));
    return (offset + part.size() >= document.size() ? "l" : "m") + GdbWire::escape(part);
}

std::string consoleText(const std::string &text)
{
    return hexBytes(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

bool startsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// The listener and the one debugger's connection, on the live ends' reactor; every handler runs
// inside LiveEnds::serve(), on the emulator's thread.
struct GdbServer::Connection final : TcpClient {
    Connection(tcp::socket socket, GdbServer &server) : TcpClient(std::move(socket), kMaxPending), server(server) {}
    void received(const char *bytes, size_t size) override
    {
        server.wire_.append(bytes, size);
        server.process();
    }
    void ended(bool) override { server.drop(); }  // closed, or vanished
    GdbServer &server;
};

struct GdbServer::Network {
    std::unique_ptr<TcpListener> listener;
    std::shared_ptr<Connection> client;
};

std::unique_ptr<GdbServer> GdbServer::listen(LiveEnds &ends, Emulator &emulator, GdbOptions options)
{
    std::unique_ptr<GdbServer> server(new GdbServer(emulator, std::move(options)));
    server->net_->listener = std::make_unique<TcpListener>(ends.context(), "--gdb", server->options_.port, 1);
    server->net_->listener->accept([s = server.get()](tcp::socket socket) {
        if (!s->net_->client) return s->accepted(std::make_shared<Connection>(std::move(socket), *s));
        asio::error_code ignored;
        const tcp::endpoint from = socket.remote_endpoint(ignored);
        socket.close(ignored);
        if (s->options_.notice)
            s->options_.notice("a second debugger (from port " + std::to_string(from.port()) +
                               ") turned away: one is attached");
    });
    return server;
}

GdbServer::GdbServer(Emulator &emulator, GdbOptions options)
    : emulator_(emulator),
      options_(std::move(options)),
      port_(emulator),
      net_(std::make_unique<Network>()),
      wire_([this](const std::string &bytes) { sendRaw(bytes); }),
      halted_(options_.waitForDebugger)
{
    emulator_.machine().startAtReset();
    if (options_.historySeconds > 0) history_ = std::make_unique<History>(emulator_, options_.historySeconds);
}

GdbServer::~GdbServer()
{
    if (net_->client) net_->client->close();
}

uint16_t GdbServer::port() const { return net_->listener ? net_->listener->port() : 0; }

// Reading the notice clears it, so a reset from the monitor is told once.
bool GdbServer::takeResetNotice()
{
    const bool notice = resetNotice_;
    resetNotice_ = false;
    return notice;
}

bool GdbServer::takeTimeJump()
{
    const bool jumped = timeJump_;
    timeJump_ = false;
    return jumped;
}

template <class Change>
auto GdbServer::changeBoard(Change change)
{
    if (history_ && history_->changing() && options_.notice) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "the debugger changed the board in its past, at cycle %llu (%.6f s): the history after it is "
                      "discarded and the board lives on from there",
                      static_cast<unsigned long long>(emulator_.machine().cycles()), emulator_.seconds());
        options_.notice(text);
    }
    auto result = change();
    if (history_) history_->changed();
    return result;
}

void GdbServer::goBack(bool toPoint)
{
    if (!history_) return send(kReplyUnsupported);
    if (interruptBeforeResume()) return;
    expectingStop_ = true;
    lastResumeStepped_ = !toPoint;
    timeJump_ = true;
    if (!toPoint) return halt(history_->stepBack() ? kStopTrapped : kStopNoHistory);
    DebugStop stop;
    halt(history_->continueBack(stop) ? stopReply(stop) : kStopNoHistory);
}

void GdbServer::accepted(std::shared_ptr<Connection> client)
{
    net_->client = std::move(client);
    wire_.restart();
    expectingStop_ = false;
    interruptPending_ = false;
    lastResumeStepped_ = false;
    emulator_.debuggerAttached(true);
    // A debugger that attaches finds the core stopped, as it expects.
    if (!halted_) lastStop_ = kStopInterrupted;
    halted_ = true;
    net_->client->start();
}

std::unique_ptr<GdbServer> GdbServer::detached(Emulator &emulator, GdbOptions options,
                                               std::function<void(const std::string &bytes)> wire)
{
    std::unique_ptr<GdbServer> server(new GdbServer(emulator, std::move(options)));
    server->detachedOut_ = std::move(wire);
    server->wireOpen_ = true;
    emulator.debuggerAttached(true);
    if (!server->halted_) server->lastStop_ = kStopInterrupted;
    server->halted_ = true;
    return server;
}

void GdbServer::feed(const std::string &bytes)
{
    if (!wireOpen_) return;
    wire_.append(bytes);
    process();
}

bool GdbServer::attached() const { return wireOpen_ || net_->client; }

void GdbServer::drop()
{
    if (!attached()) return;
    if (net_->client) {
        net_->client->close();
        net_->client.reset();
    }
    release();
}

void GdbServer::release()
{
    wireOpen_ = false;
    wire_.clear();
    // Whatever the debugger left behind goes with it; the board runs on.
    for (const Point &p : points_) applyPoint(p, false);
    points_.clear();
    expectingStop_ = false;
    interruptPending_ = false;
    lastResumeStepped_ = false;
    emulator_.machine().endRangeStep();
    emulator_.debuggerAttached(false);
    resume();
}

void GdbServer::process()
{
    while (attached()) {
        const std::optional<GdbWire::Event> event = wire_.next();
        if (!event) return;
        if (event->kind == GdbWire::Event::Kind::interrupt) interrupt();
        else handle(event->body);
    }
}

void GdbServer::interrupt()
{
    if (!halted_) {
        emulator_.machine().endRangeStep();
        expectingStop_ = true;  // the debugger waits for this stop
        halt(kStopInterrupted);
    } else if (lastResumeStepped_) {
        // gdb stepping a line one instruction at a time passes the user's Ctrl-C on between two
        // steps (before or after its register reads): the next resume stops at once.
        interruptPending_ = true;
    }
    // Otherwise nothing runs to be stopped: the core was halted already (an IDE interrupts a
    // halted target), or this is a second Ctrl-C for the stop just sent.
}

void GdbServer::sendRaw(const std::string &bytes)
{
    if (detachedOut_) {
        if (wireOpen_) detachedOut_(bytes);
        return;
    }
    if (net_->client && !net_->client->send(bytes)) drop();  // it stopped reading long ago
}

void GdbServer::send(const std::string &payload) { wire_.send(payload); }

void GdbServer::halt(const std::string &stopReply)
{
    // The stop is stored even when it is not sent, so that a later '?' gets it.
    halted_ = true;
    lastStop_ = stopReply;
    if (!expectingStop_) return;  // the core was running behind the debugger's back (monitor reset run)
    expectingStop_ = false;
    send(stopReply);
}

void GdbServer::resume()
{
    halted_ = false;
    lastResumeStepped_ = false;
}

void GdbServer::stepOnce()
{
    expectingStop_ = true;
    lastResumeStepped_ = true;
    emulator_.step();
    if (history_) history_->advanced();
    // A watchpoint the instruction's access met is told, as the comparator reports it; otherwise
    // the step ends before the next instruction, breakpoint or not.
    const bool watched = emulator_.machine().debugStop().kind == DebugStop::Kind::watchpoint;
    halt(watched ? stopReply() : kStopTrapped);
}

// A resume the debugger asked for after it sent Ctrl-C stops at once, as the interrupt asked.
bool GdbServer::interruptBeforeResume()
{
    emulator_.machine().endRangeStep();
    if (!interruptPending_) return false;
    interruptPending_ = false;
    lastResumeStepped_ = false;
    expectingStop_ = true;
    halt(kStopInterrupted);
    return true;
}

// rSTART,END[:thread]: steps on while the PC stays in [START, END), in the core's own runs, so a
// line that loops many times (the delay routine's one line) takes no round trip per instruction.
void GdbServer::rangeStep(const std::string &range)
{
    const size_t comma = range.find(','), end = range.find_first_of(":;");
    uint32_t begin = 0, stop = 0;
    if (comma == std::string::npos || !parseAddress(range.substr(0, comma), begin) ||
        !parseAddress(range.substr(comma + 1, end == std::string::npos ? end : end - comma - 1), stop))
        return send(kReplyMalformed);
    Machine &m = emulator_.machine();
    expectingStop_ = true;
    const uint32_t pc = m.reg(CoreRegister::pc) & ~1u;
    if (pc < begin || pc >= stop) {
        stepOnce();  // outside its range the step is one instruction
        return;
    }
    m.stepInRange(begin, stop);
    resume();
}

void GdbServer::afterRun()
{
    if (history_) history_->advanced();
    const DebugStop &s = emulator_.machine().debugStop();
    if (s.kind == DebugStop::Kind::none || halted_) return;
    halt(stopReply());
}

void GdbServer::hold()
{
    if (halted_) return;
    emulator_.machine().endRangeStep();
    halt(kStopTrapped);
}

void GdbServer::runOver(bool clean)
{
    if (!attached()) return;
    send(clean ? kExitedClean : kExitedFault);
    closeAfterReplies();
}

void GdbServer::closeAfterReplies()
{
    wireOpen_ = false;
    if (!net_->client) return;
    // What is under way goes out first, for a second at most.
    net_->client->flushAndClose(std::chrono::seconds(1));
    net_->client.reset();
}

std::string GdbServer::stopReply() const { return stopReply(emulator_.machine().debugStop()); }

std::string GdbServer::stopReply(const DebugStop &s) const
{
    char text[64];
    if (s.kind == DebugStop::Kind::watchpoint) {
        const char *kind = s.watch == WatchKind::write ? "watch" : s.watch == WatchKind::read ? "rwatch" : "awatch";
        std::snprintf(text, sizeof text, "T05%s:%x;thread:p1.1;", kind, s.address);
        return text;
    }
    if (s.kind == DebugStop::Kind::breakpoint) {
        for (const Point &p : points_)
            if (p.address == s.address && p.type == PointType::hardwareBreakpoint) return "T05hwbreak:;thread:p1.1;";
        return "T05swbreak:;thread:p1.1;";
    }
    return kStopTrapped;
}

std::string GdbServer::readRegisters() const
{
    std::string out;
    for (size_t n = 0; n < kRegisterCount; ++n) out += hexWord(emulator_.machine().reg(numbered(n)));
    return out;
}

std::string GdbServer::readMemory(const std::string &args)
{
    uint32_t address, length;
    if (!parseRange(args, address, length) || length > kMaxPacket / 2) return kReplyMalformed;
    if (length == 0) return "";  // no bytes: an empty reply
    const std::vector<uint8_t> bytes = port_.read(address, length);
    if (bytes.empty()) return kReplyNoAccess;
    return hexBytes(bytes.data(), bytes.size());
}

std::string GdbServer::writeMemory(const std::string &args)
{
    const size_t colon = args.find(':');
    uint32_t address, length;
    std::vector<uint8_t> bytes;
    if (colon == std::string::npos || !parseRange(args.substr(0, colon), address, length) ||
        !parseHexBytes(args.substr(colon + 1), bytes) || bytes.size() != length)
        return kReplyMalformed;
    if (bytes.empty()) return kReplyOk;
    return changeBoard([&] { return port_.write(address, bytes); }) ? kReplyOk : kReplyNoAccess;
}

// vFlashErase:ADDR,LENGTH, vFlashWrite:ADDR:DATA and vFlashDone, as gdb's load sends them.
std::string GdbServer::flash(const std::string &packet)
{
    if (packet == "vFlashDone") {
        port_.flashDone();
        if (history_) history_->restart();  // the history begins with the program loaded
        return kReplyOk;
    }
    if (startsWith(packet, "vFlashErase:")) {
        uint32_t address, length;
        if (!parseRange(packet.substr(12), address, length)) return kReplyMalformed;
        return changeBoard([&] { return port_.eraseFlash(address, length); }) ? kReplyOk : kReplyNoAccess;
    }
    const size_t colon = packet.find(':', 12);
    uint32_t address;
    std::vector<uint8_t> bytes;
    if (colon == std::string::npos || !parseAddress(packet.substr(12, colon - 12), address) ||
        !GdbWire::unescape(packet.substr(colon + 1), bytes))
        return kReplyMalformed;
    return changeBoard([&] { return port_.programFlash(address, bytes); }) ? kReplyOk : kReplyNoAccess;
}

void GdbServer::applyPoint(const Point &p, bool insert)
{
    Machine &m = emulator_.machine();
    if (p.breakpoint()) {
        if (insert) m.addBreakpoint(p.address);
        else m.removeBreakpoint(p.address);
        return;
    }
    const WatchKind kind = p.type == PointType::writeWatchpoint  ? WatchKind::write
                           : p.type == PointType::readWatchpoint ? WatchKind::read
                                                                 : WatchKind::access;
    if (insert) m.addWatchpoint(p.address, p.length, kind);
    else m.removeWatchpoint(p.address, p.length, kind);
}

std::string GdbServer::point(const std::string &packet, bool insert)
{
    // Z0,ADDR,KIND and the like; conditions after ';' are left to the debugger, which then
    // evaluates them itself.
    const char letter = packet.size() > 2 ? packet[1] : '\0';
    const char *const types = "01234";  // PointType's letters
    if (letter == '\0' || !std::strchr(types, letter) || packet[2] != ',' || packet.find(';') != std::string::npos)
        return kReplyUnsupported;
    const auto type = static_cast<PointType>(letter);
    uint32_t address, length;
    if (!parseRange(packet.substr(3), address, length)) return kReplyMalformed;
    Point p{type, address, length};
    if (p.breakpoint()) {
        // Code runs from flash or SRAM only.
        p.address &= ~1u;
        p.length = 0;
        if (!kFlash.contains(p.address) && !kSram.contains(p.address)) return kReplyMalformed;
    }
    auto same = [&p](const Point &q) {
        const bool breakpoints = p.breakpoint() && q.breakpoint();
        return q.address == p.address && (breakpoints ? q.type == p.type : q.type == p.type && q.length == p.length);
    };
    for (auto it = points_.begin(); it != points_.end(); ++it) {
        if (!same(*it)) continue;
        if (insert) return kReplyOk;
        const Point old = *it;
        points_.erase(it);
        bool stillBreaks = false;
        for (const Point &q : points_) stillBreaks |= q.breakpoint() && q.address == old.address;
        if (!stillBreaks || !old.breakpoint()) applyPoint(old, false);
        return kReplyOk;
    }
    if (!insert) return kReplyOk;
    size_t hardware = 0, watches = 0;
    for (const Point &q : points_) {
        hardware += q.type == PointType::hardwareBreakpoint;
        watches += !q.breakpoint();
    }
    if (type == PointType::hardwareBreakpoint && hardware >= options_.hardwareBreakpoints) return kReplyNoComparator;
    if (!p.breakpoint()) {
        // A comparator watches a naturally aligned power-of-two range the firmware can reach.
        const bool powerOfTwo = p.length != 0 && (p.length & (p.length - 1)) == 0;
        if (watches >= kWatchpoints || !powerOfTwo || p.address % p.length != 0) return kReplyNoComparator;
        if (!port_.watchable(p.address, p.length)) return kReplyNoAccess;
    }
    points_.push_back(p);
    applyPoint(p, true);
    return kReplyOk;
}

std::string GdbServer::reset()
{
    emulator_.reset();
    emulator_.machine().startAtReset();
    for (const Point &p : points_) applyPoint(p, true);
    if (history_) history_->restart();
    resetNotice_ = true;
    return protocol::hexAddress(emulator_.machine().reg(CoreRegister::pc));
}

std::string GdbServer::monitor(const std::string &command)
{
    CoreHold core;
    core.reset = [this](bool halted) {
        reset();
        lastStop_ = kStopTrapped;
        halted_ = halted;
        interruptPending_ = false;  // a Ctrl-C from before the reset stops nothing after it
        return emulator_.machine().reg(CoreRegister::pc);
    };
    core.halt = [this] {
        if (halted_) return false;
        lastStop_ = kStopInterrupted;
        halted_ = true;
        return true;
    };
    auto changing = [this](const std::function<void()> &change) {
        changeBoard([&] {
            change();
            return true;
        });
    };
    return runBoardCommand(command, {emulator_, options_.sceneObject, core, changing});
}

// The packets the server answers, each with its handler: a packet is recognised by its whole
// text, by how it starts, or by its first letter, the first entry that fits taking it. Anything
// else is not supported.
struct GdbServer::Packets {
    using Handler = void (*)(GdbServer &server, const std::string &packet);
    enum class Match { whole, prefix, letter };
    struct Entry {
        Match match;
        const char *text;  // letter: each of its letters
        Handler handler;
    };

    static bool fits(const Entry &e, const std::string &packet)
    {
        switch (e.match) {
        case Match::whole: return packet == e.text;
        case Match::prefix: return startsWith(packet, e.text);
        case Match::letter: return !packet.empty() && std::strchr(e.text, packet[0]) != nullptr;
        }
        return false;
    }

    static void supported(GdbServer &s, const std::string &)
    {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", kMaxPacket);
        // multiprocess+: gdb then resumes "process 1", not "every thread", which its record full needs (it asserts).
        s.send(std::string("PacketSize=") + size +
               ";qXfer:features:read+;qXfer:memory-map:read+;swbreak+;hwbreak+;QStartNoAckMode+;vContSupported+"
               ";multiprocess+" + std::string(s.history_ ? ";ReverseStep+;ReverseContinue+" : ""));
    }
    static void startNoAckMode(GdbServer &s, const std::string &)
    {
        s.send(kReplyOk);
        s.wire_.stopAcknowledging();
    }
    static void targetDescription(GdbServer &s, const std::string &packet)
    {
        s.send(xferPart(kTargetXml, packet.substr(std::strlen("qXfer:features:read:target.xml:"))));
    }
    static void memoryMap(GdbServer &s, const std::string &packet)
    {
        s.send(xferPart(memoryMapXml(), packet.substr(std::strlen("qXfer:memory-map:read::"))));
    }
    static void noDocument(GdbServer &s, const std::string &) { s.send(kReplyNoDocument); }
    static void flash(GdbServer &s, const std::string &packet) { s.send(s.flash(packet)); }
    static void attachedToExisting(GdbServer &s, const std::string &) { s.send("1"); }
    static void currentThread(GdbServer &s, const std::string &) { s.send("QCp1.1"); }
    static void firstThreads(GdbServer &s, const std::string &) { s.send("mp1.1"); }
    static void moreThreads(GdbServer &s, const std::string &) { s.send("l"); }
    static void ok(GdbServer &s, const std::string &) { s.send(kReplyOk); }
    static void monitorCommand(GdbServer &s, const std::string &packet)
    {
        std::vector<uint8_t> bytes;
        if (!parseHexBytes(packet.substr(std::strlen("qRcmd,")), bytes)) return s.send(kReplyMalformed);
        s.send("O" + consoleText(s.monitor(std::string(bytes.begin(), bytes.end()))));
        s.send(kReplyOk);
    }
    static void stopReason(GdbServer &s, const std::string &) { s.send(s.lastStop_); }
    static void readRegisters(GdbServer &s, const std::string &) { s.send(s.readRegisters()); }
    static void writeRegisters(GdbServer &s, const std::string &packet)
    {
        if (packet.size() != 1 + 8 * kRegisterCount) return s.send(kReplyMalformed);
        std::array<uint32_t, kRegisterCount> values{};
        for (size_t i = 0; i < kRegisterCount; ++i)
            if (!parseWordLe(packet.substr(1 + 8 * i, 8), values[i])) return s.send(kReplyMalformed);
        s.changeBoard([&] {
            for (size_t i = 0; i < kRegisterCount; ++i) s.emulator_.machine().setReg(numbered(i), values[i]);
            return true;
        });
        s.send(kReplyOk);
    }
    static void readRegister(GdbServer &s, const std::string &packet)
    {
        uint64_t n;
        if (!parseHexNumber(packet.substr(1), n) || n >= kRegisterCount) return s.send(kReplyBadRegister);
        s.send(hexWord(s.emulator_.machine().reg(numbered(n))));
    }
    static void writeRegister(GdbServer &s, const std::string &packet)
    {
        const size_t eq = packet.find('=');
        uint64_t n;
        uint32_t v;
        if (eq == std::string::npos || !parseHexNumber(packet.substr(1, eq - 1), n) || n >= kRegisterCount ||
            !parseWordLe(packet.substr(eq + 1), v))
            return s.send(kReplyBadRegister);
        // gdb writes back a register it only read around an inferior call: the same value changes nothing.
        if (s.emulator_.machine().reg(numbered(n)) != v)
            s.changeBoard([&] {
                s.emulator_.machine().setReg(numbered(n), v);
                return true;
            });
        s.send(kReplyOk);
    }
    static void readMemory(GdbServer &s, const std::string &packet) { s.send(s.readMemory(packet.substr(1))); }
    static void writeMemory(GdbServer &s, const std::string &packet) { s.send(s.writeMemory(packet.substr(1))); }
    static void insertPoint(GdbServer &s, const std::string &packet) { s.send(s.point(packet, true)); }
    static void removePoint(GdbServer &s, const std::string &packet) { s.send(s.point(packet, false)); }
    static void resumeActions(GdbServer &s, const std::string &) { s.send("vCont;c;C;s;S;r"); }
    static void resumeWithActions(GdbServer &s, const std::string &packet)
    {
        if (packet.size() <= std::strlen("vCont;")) return s.send(kReplyUnsupported);
        // One thread: the first action is the one that applies.
        const char action = packet[6];
        const bool known = std::strchr("sScCr", action) != nullptr;
        if (known && s.interruptBeforeResume()) return;
        if (action == 'r') {
            s.rangeStep(packet.substr(7));
        } else if (action == 's' || action == 'S') {
            s.stepOnce();
        } else if (action == 'c' || action == 'C') {
            s.expectingStop_ = true;
            s.resume();
        } else {
            s.send(kReplyMalformed);
        }
    }
    static void resume(GdbServer &s, const std::string &packet)
    {
        // An address to resume at (c ADDR, s ADDR); a signal (C sig, S sig) is not delivered.
        const char c = packet[0];
        if (s.interruptBeforeResume()) return;
        const std::string args = packet.substr(1);
        if ((c == 'c' || c == 's') && !args.empty()) {
            uint32_t address;
            if (!parseAddress(args, address)) return s.send(kReplyMalformed);
            s.changeBoard([&] {
                s.emulator_.machine().setReg(CoreRegister::pc, address | 1u);
                return true;
            });
        }
        s.expectingStop_ = true;
        if (c == 's' || c == 'S') s.stepOnce();
        else s.resume();
    }
    static void detach(GdbServer &s, const std::string &)
    {
        // The reply goes out before the connection closes: gdb waits for it to say "detached".
        s.send(kReplyOk);
        s.closeAfterReplies();
        s.release();
    }
    static void reverseStep(GdbServer &s, const std::string &) { s.goBack(false); }
    static void reverseContinue(GdbServer &s, const std::string &) { s.goBack(true); }
    static void kill(GdbServer &s, const std::string &packet)
    {
        if (packet[0] != 'k') s.send(kReplyOk);  // vKill has a reply, k none
        s.killed_ = true;
        s.closeAfterReplies();
    }

    static constexpr Entry kTable[] = {
        {Match::prefix, "qSupported", supported},
        {Match::whole, "QStartNoAckMode", startNoAckMode},
        {Match::prefix, "qXfer:features:read:target.xml:", targetDescription},
        {Match::prefix, "qXfer:memory-map:read::", memoryMap},
        {Match::prefix, "qXfer:", noDocument},
        {Match::prefix, "vFlash", flash},
        {Match::prefix, "qAttached", attachedToExisting},
        {Match::whole, "qC", currentThread},
        {Match::whole, "qfThreadInfo", firstThreads},
        {Match::whole, "qsThreadInfo", moreThreads},
        {Match::prefix, "qRcmd,", monitorCommand},
        {Match::whole, "qSymbol::", ok},  // no symbols wanted
        {Match::letter, "HT", ok},        // one thread: any selected, always alive
        {Match::letter, "?", stopReason},
        {Match::whole, "g", readRegisters},
        {Match::letter, "G", writeRegisters},
        {Match::letter, "p", readRegister},
        {Match::letter, "P", writeRegister},
        {Match::letter, "m", readMemory},
        {Match::letter, "M", writeMemory},
        {Match::letter, "Z", insertPoint},
        {Match::letter, "z", removePoint},
        {Match::whole, "vCont?", resumeActions},
        {Match::prefix, "vCont;", resumeWithActions},
        {Match::letter, "cCsS", resume},
        {Match::whole, "bs", reverseStep},
        {Match::whole, "bc", reverseContinue},
        {Match::letter, "D", detach},
        {Match::letter, "k", kill},
        {Match::prefix, "vKill", kill},
    };
};

void GdbServer::handle(const std::string &packet)
{
    for (const Packets::Entry &e : Packets::kTable)
        if (Packets::fits(e, packet)) return e.handler(*this, packet);
    send(kReplyUnsupported);
}

}  // namespace emu
