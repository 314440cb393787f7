// A GDB remote serial protocol server for the emulated board on 127.0.0.1: registers and memory,
// breakpoints and watchpoints that leave flash untouched, step, continue, interrupt, detach, kill
// and the monitor commands reset, cycles and scene. One debugger at a time; one that leaves or
// vanishes lets the board run on and the next one may connect.
#ifndef EMU_GDB_SERVER_H
#define EMU_GDB_SERVER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu/emulator.h"

namespace emu {

class GdbServer {
public:
    // Listens on 127.0.0.1:`port` (0: a free port). `waitForDebugger`: the core stays at reset
    // until a debugger connects and lets it go. Returns null with a one-line `error`.
    static std::unique_ptr<GdbServer> listen(Emulator &emulator, uint16_t port, bool waitForDebugger,
                                             std::string &error);
    ~GdbServer();
    GdbServer(const GdbServer &) = delete;
    GdbServer &operator=(const GdbServer &) = delete;

    uint16_t port() const { return port_; }
    // Serves what the debugger sent, waiting up to `timeoutMs` for something to arrive.
    void serve(int timeoutMs);
    // After the core ran: a breakpoint or watchpoint it met halts it and tells the debugger.
    void afterRun();
    // The run is over (lines sent or a fault): the debugger hears that the program ended.
    void runOver(bool clean);
    // The core is held for the debugger (or waits for one at reset).
    bool halted() const { return halted_; }
    bool killed() const { return killed_; }
    // Set by a monitor reset: virtual time started again at 0.
    bool takeResetNotice();

private:
    GdbServer(Emulator &emulator, int listener, uint16_t port, bool waitForDebugger);

    struct Point {
        char type;  // '0' to '4' as in the Z packets
        uint32_t address, length;
    };

    void accept();
    void drop();
    void receive();
    void process();
    void handle(const std::string &packet);
    void send(const std::string &payload);
    void sendRaw(const std::string &bytes);
    void halt(const std::string &stopReply);
    void resume();
    std::string stopReply() const;
    std::string readRegisters() const;
    std::string readMemory(const std::string &args) const;
    std::string writeMemory(const std::string &args);
    std::string point(const std::string &packet, bool insert);
    void applyPoint(const Point &p, bool insert);
    std::string monitor(const std::string &command);
    std::string features(const std::string &args) const;

    Emulator &emulator_;
    int listener_ = -1;
    int client_ = -1;
    uint16_t port_ = 0;
    bool halted_ = false;
    bool killed_ = false;
    bool ackMode_ = true;
    bool resetNotice_ = false;
    std::string lastStop_ = "S05";
    std::string in_;
    std::vector<Point> points_;
};

}  // namespace emu

#endif
