// A debugger's points on the core: breakpoints, watchpoints and a range step's range. They are the
// debugger's and not the run's: a snapshot's restore leaves them as they stand.
#ifndef EMU_DEBUG_POINTS_H
#define EMU_DEBUG_POINTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu {

// What a debugger's watchpoint looks for.
enum class WatchKind { write, read, access };

class DebugPoints {
public:
    // The engine's side of a point: a code hook on the instruction at an address, which the core
    // binds and has the engine translate afresh, so that code already translated sees the change.
    class Engine {
    public:
        enum class Hook { breakpoint, rangeEnd };
        virtual size_t hookCode(uint32_t address, Hook kind) = 0;
        virtual void unhookCode(size_t hook, uint32_t address) = 0;

    protected:
        ~Engine() = default;
    };

    struct Watchpoint {
        uint32_t address, length;
        WatchKind kind;
    };

    explicit DebugPoints(Engine &engine) : engine_(engine) {}

    // Halts before the instruction at the address; nothing is written to flash.
    void addBreakpoint(uint32_t address);
    void removeBreakpoint(uint32_t address);
    bool breakpointAt(uint32_t address) const;
    // A breakpoint on an instruction in [begin, end).
    bool breakpointIn(uint32_t begin, uint32_t end) const;

    void addWatchpoint(uint32_t address, uint32_t length, WatchKind kind);
    void removeWatchpoint(uint32_t address, uint32_t length, WatchKind kind);
    bool watching() const { return !watchpoints_.empty(); }
    // The first watchpoint an access of `size` bytes at `address` meets, or none.
    const Watchpoint *watchpointHit(uint32_t address, unsigned size, bool write) const;

    // The runs that follow go on while the PC stays in [begin, end); an empty range ends the step.
    void stepInRange(uint32_t begin, uint32_t end);
    void endRangeStep();
    bool rangeStepping() const { return rangeEnd_ > rangeBegin_; }
    uint32_t rangeBegin() const { return rangeBegin_; }
    uint32_t rangeEnd() const { return rangeEnd_; }
    bool inRange(uint32_t address) const { return address >= rangeBegin_ && address < rangeEnd_; }

private:
    struct Breakpoint {
        uint32_t address;
        size_t hook;
    };

    Engine &engine_;
    std::vector<Breakpoint> breakpoints_;
    std::vector<Watchpoint> watchpoints_;
    uint32_t rangeBegin_ = 0, rangeEnd_ = 0;
    size_t rangeHook_ = 0;  // the code hook on the instruction at rangeEnd_
};

}  // namespace emu

#endif
