// A GDB remote serial protocol server for the emulated board on 127.0.0.1, with the habits of a
// board on an SWD probe: the core's and the system registers, a memory map with flash programmed
// by sectors, the peripheral registers readable without side effects, hardware breakpoints up to
// the part's count, watchpoints, step, continue, interrupt, detach, kill and the board's commands
// (emu/board_commands.h) as monitor commands. One debugger at a time: a second one is closed at once; one that
// leaves or vanishes lets the board run on and the next one may connect.
#ifndef EMU_GDB_SERVER_H
#define EMU_GDB_SERVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/debug_port.h"
#include "emu/emulator.h"
#include "emu/gdb_wire.h"
#include "emu/live_ends.h"
#include "emu/history.h"

namespace emu {

constexpr unsigned kPartBreakpoints = 4;  // the part's breakpoint comparators

struct GdbOptions {
    uint16_t port = 0;  // 0: a free port
    // The core stays at reset until a debugger connects and lets it go.
    bool waitForDebugger = false;
    unsigned hardwareBreakpoints = kPartBreakpoints;
    // `monitor scene D [W A]`: the words after "scene" into one object, under the command line's
    // rules; returns what is wrong with them, empty when they make one.
    std::function<std::string(const std::vector<std::string> &words, sim::SceneObject &object)> sceneObject;
    // One line for standard error, about a debugger the server turned away or a past left behind.
    std::function<void(const std::string &line)> notice;
    // Virtual seconds of the board's past kept for the debugger to go back into; 0: none.
    double historySeconds = 0;
};

class GdbServer {
public:
    // Listens on 127.0.0.1:`options.port`, its debugger served by `ends`.serve(). Throws
    // protocol::InputError naming --gdb and the port when it cannot.
    static std::unique_ptr<GdbServer> listen(LiveEnds &ends, Emulator &emulator, GdbOptions options);
    // A server without a listener, its one debugger already attached on `wire`: the replies go to
    // `wire` and what the debugger sends comes through feed(). For tests and fuzzing.
    static std::unique_ptr<GdbServer> detached(Emulator &emulator, GdbOptions options,
                                               std::function<void(const std::string &bytes)> wire);
    void feed(const std::string &bytes);
    ~GdbServer();
    GdbServer(const GdbServer &) = delete;
    GdbServer &operator=(const GdbServer &) = delete;

    uint16_t port() const;
    // After the core ran: a breakpoint or watchpoint it met halts it and tells the debugger.
    void afterRun();
    // Halts the core for the debugger where it is, on the board's own account (a failed scenario
    // expectation): one waiting for the core hears it stop (SIGTRAP); one that attaches finds it stopped.
    void hold();
    // The run is over (lines sent or a fault): the debugger hears that the program ended.
    void runOver(bool clean);
    // The core is held for the debugger (or waits for one at reset).
    bool halted() const { return halted_; }
    bool killed() const { return killed_; }
    // Set by a monitor reset: virtual time started again at 0.
    bool takeResetNotice();
    // Set when the debugger took the board back: virtual time stands earlier than it did.
    bool takeTimeJump();
    // The board's past, when one is kept.
    const History *history() const { return history_.get(); }
    // A monitor command (the board's commands, the core held as this server holds it); its answer.
    std::string monitor(const std::string &command);

private:
    struct Network;
    struct Connection;
    struct Packets;  // the packets answered and their handlers
    // The kinds of point of the Z and z packets, by their letters there.
    enum class PointType : char {
        softwareBreakpoint = '0',
        hardwareBreakpoint = '1',
        writeWatchpoint = '2',
        readWatchpoint = '3',
        accessWatchpoint = '4',
    };
    struct Point {
        PointType type;
        uint32_t address, length;
        bool breakpoint() const
        {
            return type == PointType::softwareBreakpoint || type == PointType::hardwareBreakpoint;
        }
    };

    GdbServer(Emulator &emulator, GdbOptions options);

    void accepted(std::shared_ptr<Connection> client);
    bool attached() const;
    void drop();
    // The debugger's breakpoints, watchpoints and pending stops go with it; the board runs on.
    void release();
    void closeAfterReplies();
    void process();
    void interrupt();
    void handle(const std::string &packet);
    void send(const std::string &payload);
    void sendRaw(const std::string &bytes);
    void halt(const std::string &stopReply);
    void resume();
    void stepOnce();
    bool interruptBeforeResume();
    void rangeStep(const std::string &range);
    std::string stopReply() const;
    std::string stopReply(const DebugStop &stop) const;
    // Goes back one instruction, or to the last point met, as `bs` and `bc` ask.
    void goBack(bool toPoint);
    // A change the debugger makes to the board where it stands: in its past, the future goes.
    template <class Change>
    auto changeBoard(Change change);
    std::string readRegisters() const;
    std::string readMemory(const std::string &args);
    std::string writeMemory(const std::string &args);
    std::string flash(const std::string &packet);
    std::string point(const std::string &packet, bool insert);
    void applyPoint(const Point &p, bool insert);
    std::string reset();

    Emulator &emulator_;
    GdbOptions options_;
    DebugPort port_;
    std::unique_ptr<Network> net_;
    std::function<void(const std::string &bytes)> detachedOut_;  // in place of a connection
    GdbWire wire_;
    bool wireOpen_ = false;
    bool halted_ = false;
    bool expectingStop_ = false;  // the debugger resumed the core and waits for it to stop
    bool killed_ = false;
    bool resetNotice_ = false;
    bool interruptPending_ = false;  // a Ctrl-C that came after a step, for the next resume
    bool lastResumeStepped_ = false;  // the core's last resume was one step
    std::string lastStop_ = "S05";
    std::vector<Point> points_;
    std::unique_ptr<History> history_;
    bool timeJump_ = false;
};

}  // namespace emu

#endif
