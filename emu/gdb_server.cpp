#include "emu/gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace emu {

namespace {

// The core's registers in the order of the target description: r0-r12, sp, lr, pc, xpsr.
const int kRegisters[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
                          UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                          UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};
constexpr size_t kRegisterCount = sizeof kRegisters / sizeof kRegisters[0];

// The part's debug unit: four breakpoint comparators, two watchpoint comparators.
constexpr size_t kHardwareBreakpoints = 4;
constexpr size_t kWatchpoints = 2;
constexpr size_t kMaxPacket = 4096;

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
    "</target>\n";

const char kHex[] = "0123456789abcdef";

std::string hexBytes(const uint8_t *bytes, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

std::string hexWord(uint32_t v)  // little-endian, as the target stores it
{
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return hexBytes(b, 4);
}

int nibble(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseHexBytes(const std::string &text, std::vector<uint8_t> &bytes)
{
    if (text.size() % 2) return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

bool parseHexNumber(const std::string &text, uint64_t &value)
{
    if (text.empty() || text.size() > 16) return false;
    value = 0;
    for (char c : text) {
        const int n = nibble(c);
        if (n < 0) return false;
        value = value << 4 | uint64_t(n);
    }
    return true;
}

bool parseWordLe(const std::string &text, uint32_t &value)
{
    std::vector<uint8_t> b;
    if (text.size() != 8 || !parseHexBytes(text, b)) return false;
    value = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

// "ADDR,LEN" (and the rest after `stop`, if any).
bool parseRange(const std::string &text, uint64_t &address, uint64_t &length)
{
    const size_t comma = text.find(',');
    return comma != std::string::npos && parseHexNumber(text.substr(0, comma), address) &&
           parseHexNumber(text.substr(comma + 1), length);
}

bool inMemory(uint64_t address, uint64_t length)
{
    const uint64_t end = address + length;
    return end <= uint64_t(Machine::kFlashBase) + Machine::kFlashSize ||
           (address >= Machine::kSramBase && end <= uint64_t(Machine::kSramBase) + Machine::kSramSize);
}

std::string consoleText(const std::string &text)
{
    return hexBytes(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

}  // namespace

std::unique_ptr<GdbServer> GdbServer::listen(Emulator &emulator, uint16_t port, bool waitForDebugger,
                                             std::string &error)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("--gdb: no socket: ") + std::strerror(errno);
        return nullptr;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        error = "--gdb: port " + std::to_string(port) + " on 127.0.0.1: " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return std::unique_ptr<GdbServer>(new GdbServer(emulator, fd, ntohs(a.sin_port), waitForDebugger));
}

GdbServer::GdbServer(Emulator &emulator, int listener, uint16_t port, bool waitForDebugger)
    : emulator_(emulator), listener_(listener), port_(port), halted_(waitForDebugger)
{
    emulator_.machine().startAtReset();
}

GdbServer::~GdbServer()
{
    if (client_ >= 0) ::close(client_);
    if (listener_ >= 0) ::close(listener_);
}

bool GdbServer::takeResetNotice()
{
    const bool notice = resetNotice_;
    resetNotice_ = false;
    return notice;
}

void GdbServer::serve(int timeoutMs)
{
    pollfd p{client_ >= 0 ? client_ : listener_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return;
    if (client_ < 0) accept();
    else receive();
}

void GdbServer::accept()
{
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    ackMode_ = true;
    in_.clear();
    // A debugger that attaches finds the core stopped, as it expects.
    if (!halted_) lastStop_ = "T02thread:1;";
    halted_ = true;
}

void GdbServer::drop()
{
    ::close(client_);
    client_ = -1;
    in_.clear();
    // Whatever the debugger left behind goes with it; the board runs on.
    for (const Point &p : points_) applyPoint(p, false);
    points_.clear();
    resume();
}

void GdbServer::receive()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
        if (n > 0) {
            in_.append(buffer, size_t(n));
            if (n < ssize_t(sizeof buffer)) break;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) continue;
        drop();  // closed, or vanished
        return;
    }
    process();
}

void GdbServer::process()
{
    while (client_ >= 0 && !in_.empty()) {
        const char c = in_[0];
        if (c == '\x03') {
            in_.erase(0, 1);
            if (!halted_) halt("T02thread:1;");
            continue;
        }
        if (c != '$') {
            in_.erase(0, 1);  // acks and noise between packets
            continue;
        }
        const size_t hash = in_.find('#');
        if (hash == std::string::npos) {
            if (in_.size() > kMaxPacket + 4) {
                in_.clear();  // no end in sight: dropped, and the debugger may send it again
                if (ackMode_) sendRaw("-");
            }
            return;
        }
        if (in_.size() < hash + 3) return;
        const std::string body = in_.substr(1, hash - 1);
        const int hi = nibble(in_[hash + 1]), lo = nibble(in_[hash + 2]);
        in_.erase(0, hash + 3);
        unsigned sum = 0;
        for (unsigned char b : body) sum += b;
        if (hi < 0 || lo < 0 || (sum & 0xFF) != unsigned(hi << 4 | lo) || body.find('$') != std::string::npos) {
            if (ackMode_) sendRaw("-");
            continue;
        }
        if (ackMode_) sendRaw("+");
        handle(body);
    }
}

void GdbServer::sendRaw(const std::string &bytes)
{
    if (client_ < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{client_, POLLOUT, 0};
            if (::poll(&p, 1, 1000) > 0) continue;
        }
        drop();
        return;
    }
}

void GdbServer::send(const std::string &payload)
{
    unsigned sum = 0;
    for (unsigned char b : payload) sum += b;
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
    sendRaw("$" + payload + tail);
}

void GdbServer::halt(const std::string &stopReply)
{
    halted_ = true;
    lastStop_ = stopReply;
    send(stopReply);
}

void GdbServer::resume() { halted_ = false; }

void GdbServer::afterRun()
{
    const DebugStop &s = emulator_.machine().debugStop();
    if (s.kind == DebugStop::Kind::none || halted_) return;
    halt(stopReply());
}

void GdbServer::runOver(bool clean)
{
    if (client_ < 0) return;
    send(clean ? "W00" : "X0b");
    ::close(client_);
    client_ = -1;
}

std::string GdbServer::stopReply() const
{
    const DebugStop &s = emulator_.machine().debugStop();
    char text[64];
    if (s.kind == DebugStop::Kind::watchpoint) {
        const char *kind = s.watch == WatchKind::write ? "watch" : s.watch == WatchKind::read ? "rwatch" : "awatch";
        std::snprintf(text, sizeof text, "T05%s:%x;thread:1;", kind, s.address);
        return text;
    }
    if (s.kind == DebugStop::Kind::breakpoint) {
        for (const Point &p : points_)
            if (p.address == s.address && p.type == '1') return "T05hwbreak:;thread:1;";
        return "T05swbreak:;thread:1;";
    }
    return "T05thread:1;";
}

std::string GdbServer::readRegisters() const
{
    std::string out;
    for (int r : kRegisters) out += hexWord(emulator_.machine().reg(r));
    return out;
}

std::string GdbServer::readMemory(const std::string &args) const
{
    uint64_t address, length;
    if (!parseRange(args, address, length) || length > kMaxPacket / 2) return "E01";
    // Flash and SRAM only: a read of a peripheral register would have its side effects.
    while (length > 0 && !inMemory(address, length)) --length;
    if (length == 0) return "E14";
    const std::vector<uint8_t> bytes = emulator_.machine().readMemory(uint32_t(address), uint32_t(length));
    if (bytes.empty()) return "E14";
    return hexBytes(bytes.data(), bytes.size());
}

std::string GdbServer::writeMemory(const std::string &args)
{
    const size_t colon = args.find(':');
    uint64_t address, length;
    std::vector<uint8_t> bytes;
    if (colon == std::string::npos || !parseRange(args.substr(0, colon), address, length) ||
        !parseHexBytes(args.substr(colon + 1), bytes) || bytes.size() != length)
        return "E01";
    if (!inMemory(address, length)) return "E14";
    return emulator_.machine().writeMemory(uint32_t(address), bytes) ? "OK" : "E14";
}

void GdbServer::applyPoint(const Point &p, bool insert)
{
    Machine &m = emulator_.machine();
    if (p.type == '0' || p.type == '1') {
        if (insert) m.addBreakpoint(p.address);
        else m.removeBreakpoint(p.address);
        return;
    }
    const WatchKind kind = p.type == '2' ? WatchKind::write : p.type == '3' ? WatchKind::read : WatchKind::access;
    if (insert) m.addWatchpoint(p.address, p.length, kind);
    else m.removeWatchpoint(p.address, p.length, kind);
}

std::string GdbServer::point(const std::string &packet, bool insert)
{
    // Z0,ADDR,KIND and the like; conditions after ';' are not supported and refused.
    const char type = packet.size() > 2 ? packet[1] : '\0';
    if (type < '0' || type > '4' || packet[2] != ',' || packet.find(';') != std::string::npos) return "";
    uint64_t address, length;
    if (!parseRange(packet.substr(3), address, length)) return "E01";
    Point p{type, uint32_t(address), uint32_t(length)};
    if (type == '0' || type == '1') {
        p.address &= ~1u;
        p.length = 0;
    }
    auto same = [&p](const Point &q) {
        const bool breakpoints = (p.type <= '1') && (q.type <= '1');
        return q.address == p.address && (breakpoints || (q.type == p.type && q.length == p.length));
    };
    for (auto it = points_.begin(); it != points_.end(); ++it) {
        if (!same(*it)) continue;
        if (insert) return "OK";
        const Point old = *it;
        points_.erase(it);
        bool stillBreaks = false;
        for (const Point &q : points_) stillBreaks |= q.type <= '1' && q.address == old.address;
        if (!stillBreaks || old.type > '1') applyPoint(old, false);
        return "OK";
    }
    if (!insert) return "OK";
    size_t hardware = 0, watches = 0;
    for (const Point &q : points_) {
        hardware += q.type == '1';
        watches += q.type >= '2';
    }
    if (type == '1' && hardware >= kHardwareBreakpoints) return "E28";
    if (type >= '2') {
        // A comparator watches a naturally aligned power-of-two range.
        const bool powerOfTwo = p.length != 0 && (p.length & (p.length - 1)) == 0;
        if (watches >= kWatchpoints || !powerOfTwo || p.address % p.length != 0) return "E28";
    }
    points_.push_back(p);
    applyPoint(p, true);
    return "OK";
}

std::string GdbServer::features(const std::string &args) const
{
    // target.xml:OFFSET,LENGTH
    const size_t colon = args.find(':');
    uint64_t offset, length;
    if (colon == std::string::npos || args.substr(0, colon) != "target.xml") return "E00";
    if (!parseRange(args.substr(colon + 1), offset, length)) return "E01";
    const std::string xml = kTargetXml;
    if (offset >= xml.size()) return "l";
    const std::string part = xml.substr(size_t(offset), size_t(length));
    return (offset + part.size() >= xml.size() ? "l" : "m") + part;
}

std::string GdbServer::monitor(const std::string &command)
{
    std::istringstream words(command);
    std::string verb;
    words >> verb;
    std::vector<std::string> rest;
    for (std::string w; words >> w;) rest.push_back(w);
    char text[256];
    if (verb == "reset" && rest.empty()) {
        emulator_.reset();
        emulator_.machine().startAtReset();
        for (const Point &p : points_) applyPoint(p, true);
        resetNotice_ = true;
        return "board and chip at power-up, the core at its reset vector\n";
    }
    if (verb == "cycles" && rest.empty()) {
        const Machine &m = emulator_.machine();
        std::snprintf(text, sizeof text, "virtual time %.6f s, cycle %llu, %llu instructions\n", emulator_.seconds(),
                      static_cast<unsigned long long>(m.cycles()), static_cast<unsigned long long>(m.instructions()));
        return text;
    }
    if (verb == "scene" && !rest.empty() && rest.size() <= 3) {
        sim::SceneObject object;
        double v[3] = {object.distanceMetres, object.widthMicroseconds, object.amplitude};
        for (size_t i = 0; i < rest.size(); ++i) {
            char *end = nullptr;
            v[i] = std::strtod(rest[i].c_str(), &end);
            if (*end != '\0' || !(v[i] >= 0) || (i == 2 && v[i] > 1))
                return "scene: '" + rest[i] + "' is not " +
                       (i == 0   ? "a distance in metres"
                        : i == 1 ? "an echo width in microseconds"
                                 : "an amplitude from 0 to 1") +
                       "\n";
        }
        object.distanceMetres = v[0];
        object.widthMicroseconds = v[1];
        object.amplitude = v[2];
        emulator_.chip().setScene({object});
        std::snprintf(text, sizeof text, "scene: one object at %g m, echo width %g us, amplitude %g, from %.6f s\n",
                      v[0], v[1], v[2], emulator_.seconds());
        return text;
    }
    const std::string help =
        "monitor commands: reset (board and chip to power-up), cycles (virtual time and cycle count),\n"
        "scene D [W A] (one object at D metres, echo width W us, amplitude A, from now on)\n";
    return verb.empty() || verb == "help" ? help : "'" + command + "' is not a monitor command; " + help;
}

void GdbServer::handle(const std::string &packet)
{
    Machine &m = emulator_.machine();
    const char c = packet.empty() ? '\0' : packet[0];
    if (packet.rfind("qSupported", 0) == 0) {
        send("PacketSize=" + std::to_string(kMaxPacket) +
             ";qXfer:features:read+;swbreak+;hwbreak+;QStartNoAckMode+;vContSupported+");
    } else if (packet == "QStartNoAckMode") {
        send("OK");
        ackMode_ = false;
    } else if (packet.rfind("qXfer:features:read:", 0) == 0) {
        send(features(packet.substr(20)));
    } else if (packet == "qAttached") {
        send("1");
    } else if (packet == "qC") {
        send("QC1");
    } else if (packet == "qfThreadInfo") {
        send("m1");
    } else if (packet == "qsThreadInfo") {
        send("l");
    } else if (packet.rfind("qRcmd,", 0) == 0) {
        std::vector<uint8_t> bytes;
        if (!parseHexBytes(packet.substr(6), bytes)) return send("E01");
        send("O" + consoleText(monitor(std::string(bytes.begin(), bytes.end()))));
        send("OK");
    } else if (packet == "qSymbol::") {  // NOLINT(bugprone-branch-clone): one branch per packet kind
        send("OK");
    } else if (c == 'H' || c == 'T') {
        send("OK");
    } else if (c == '?') {
        send(lastStop_);
    } else if (c == 'g' && packet.size() == 1) {
        send(readRegisters());
    } else if (c == 'G') {
        if (packet.size() != 1 + 8 * kRegisterCount) return send("E01");
        for (size_t i = 0; i < kRegisterCount; ++i) {
            uint32_t v;
            if (!parseWordLe(packet.substr(1 + 8 * i, 8), v)) return send("E01");
            m.setReg(kRegisters[i], v);
        }
        send("OK");
    } else if (c == 'p') {
        uint64_t n;
        if (!parseHexNumber(packet.substr(1), n) || n >= kRegisterCount) return send("E45");
        send(hexWord(m.reg(kRegisters[n])));
    } else if (c == 'P') {
        const size_t eq = packet.find('=');
        uint64_t n;
        uint32_t v;
        if (eq == std::string::npos || !parseHexNumber(packet.substr(1, eq - 1), n) || n >= kRegisterCount ||
            !parseWordLe(packet.substr(eq + 1), v))
            return send("E45");
        m.setReg(kRegisters[n], v);
        send("OK");
    } else if (c == 'm') {
        send(readMemory(packet.substr(1)));
    } else if (c == 'M') {
        send(writeMemory(packet.substr(1)));
    } else if (c == 'Z' || c == 'z') {
        send(point(packet, c == 'Z'));
    } else if (packet == "vCont?") {
        send("vCont;c;C;s;S");
    } else if (packet.rfind("vCont;", 0) == 0 && packet.size() > 6) {
        // One thread: the first action is the one that applies.
        const char action = packet[6];
        if (action == 's' || action == 'S') {
            emulator_.step();
            halt("T05thread:1;");  // a step ends before the next instruction, breakpoint or not
        } else if (action == 'c' || action == 'C') {
            resume();
        } else {
            send("E01");
        }
    } else if (c == 'c' || c == 'C' || c == 's' || c == 'S') {
        // An address to resume at (c ADDR, s ADDR); a signal (C sig, S sig) is not delivered.
        const std::string args = packet.substr(1);
        if (c == 'c' || c == 's') {
            uint64_t address;
            if (!args.empty()) {
                if (!parseHexNumber(args, address)) return send("E01");
                m.setReg(UC_ARM_REG_PC, uint32_t(address) | 1u);
            }
        }
        if (c == 's' || c == 'S') {
            emulator_.step();
            halt("T05thread:1;");  // a step ends before the next instruction, breakpoint or not
        } else {
            resume();
        }
    } else if (c == 'D') {
        send("OK");
        drop();
    } else if (c == 'k' || packet.rfind("vKill", 0) == 0) {
        if (c != 'k') send("OK");
        killed_ = true;
        ::close(client_);
        client_ = -1;
    } else {
        send("");  // not supported: the debugger falls back or says so
    }
}

}  // namespace emu
