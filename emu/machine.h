// The CPU of the emulated board: a Cortex-M0+ on the unicorn engine with the part's flash and
// SRAM at their exact sizes, peripheral windows routed to a bus, and the virtual clock charged
// per executed basic block.
#ifndef EMU_MACHINE_H
#define EMU_MACHINE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/debug_points.h"
#include "emu/delay_calls.h"
#include "emu/delay_loop.h"
#include "emu/guards.h"
#include "emu/image_facts.h"
#include "emu/image_reader.h"
#include "emu/memory_map.h"
#include "emu/run_observer.h"
#include "emu/seek.h"
#include "emu/sram_watch.h"
#include "emu/thumb_timing.h"
#include "sim/fault.h"
#include "sim/run.h"

struct uc_struct;

namespace emu {

// The run's vocabulary, shared with the host simulation: timings, instruction counts, how the
// delay routine was found, stray writes.
using sim::DelayFound;
using sim::delayFoundName;
using sim::InstructionCounts;
using sim::Timing;
using sim::timingName;

// What lies behind the peripheral windows.
class Bus {
public:
    virtual ~Bus() = default;
    // The clock of the peripherals catches up with the CPU before each access.
    virtual void advanceTo(uint64_t cycle) = 0;
    // The instruction making the accesses that follow, for what the board finds of them.
    virtual void accessBy(uint32_t /*pc*/) {}
    // False when no register claims the access.
    virtual bool read(uint32_t address, unsigned size, uint32_t &value) = 0;
    virtual bool write(uint32_t address, uint32_t value, unsigned size) = 0;
};

struct Window {
    uint32_t base = 0;
    uint32_t size = 0;
    const char *name = "";  // the peripheral, for the faults that name it
};

constexpr uint32_t kCortexM0PlusCpuid = 0x410CC601u;  // ARM, Cortex-M0+, r0p1

// Cycles of an exception's entry, from the faulting instruction to the handler's first: the core's
// worst-case interrupt latency at zero wait states, taken for a fault's entry (not confirmed for
// a fault, whose entry the core's manual does not time apart).
constexpr uint64_t kExceptionEntryCycles = 15;
// Cycles of an exception's return, from the returning branch to the code it returns to: taken as
// the entry's, the same eight words unstacked as stacked (not confirmed).
constexpr uint64_t kExceptionReturnCycles = 15;

// Faults as both programs report them.
using sim::Fault;
using sim::FaultKind;
using sim::faultKindName;

// A peripheral access as the CPU made it, for tests and traces.
struct Access {
    uint64_t cycle = 0;
    uint32_t pc = 0;
    uint32_t address = 0;
    uint32_t value = 0;
    uint8_t size = 4;
    bool write = false;
};

// The core's registers by the core's own names, in the order of the GDB target description (the
// general registers, then the system ones); the engine's numbers for them stay in machine.cpp.
enum class CoreRegister : uint8_t {
    r0,
    r1,
    r2,
    r3,
    r4,
    r5,
    r6,
    r7,
    r8,
    r9,
    r10,
    r11,
    r12,
    sp,
    lr,
    pc,
    xpsr,
    msp,
    psp,
    primask,
    control
};
constexpr size_t kCoreRegisterCount = size_t(CoreRegister::control) + 1;

// Why the last run() or step() ended for a debugger: a breakpoint before its instruction, a
// watchpoint after the instruction whose access hit it, a range step before the first instruction
// outside its range, or none of them.
struct DebugStop {
    enum class Kind { none, breakpoint, watchpoint, rangeLeft } kind = Kind::none;
    uint32_t address = 0;  // the breakpoint, the start of the watched range, or where the range was left
    WatchKind watch = WatchKind::write;
};

struct MachineConfig {
    Timing timing = Timing::exact;
    std::vector<Window> windows;
    uint64_t watchdogCycles = 0;  // the emulator's guard against a hung run; 0: none
    bool traceAccesses = false;   // also logs the calls of the delay routine
    // What the firmware in the image is: the core names none of its symbols itself.
    ImageFacts image;
    // How the guard's fault reads, given the cycles without progress and where the CPU is.
    std::function<std::string(uint64_t cycles, const std::string &where)> guardWords;
    // Set from outside the run (a signal handler): run() ends before the next block.
    const std::atomic<bool> *interrupt = nullptr;
    RunObserver *observer = nullptr;  // told of every block and every charge to the clock
};

class Machine final : private DebugPoints::Engine {
public:
    static constexpr uint8_t kSramPowerUpFill = 0xA5;  // SRAM holds no zeros at power-up

    // Throws ImageError when the image does not fit the part, std::runtime_error when the engine
    // refuses.
    Machine(const Image &image, Bus &bus, MachineConfig config);
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    static constexpr uint64_t kNoAddress = ~uint64_t(0);

    // The first call takes SP and PC from vector words 0 and 1, as the core does at reset. Runs
    // until stop(), a fault, `maxCycles` more virtual cycles (0: no limit) or until the CPU is
    // about to execute `until`. Can be called again to go on.
    void run(uint64_t maxCycles = 0, uint64_t until = kNoAddress);
    // Ends run() at the current instruction (from within a bus access).
    void stop();
    // From within a peripheral access: ends run() right after the instruction making it, the next
    // run() going on from the instruction after it, as after a watchpoint's hit.
    void stopAfterAccess();
    // A peripheral access is under way (the bus is being called).
    bool inAccess() const { return inAccess_; }
    // Vector words 0 and 1 into SP and PC, as the core does at reset; done by the first run().
    void startAtReset();
    // Executes one instruction (an exception entry counts as one).
    void step();

    // Debugger breakpoints halt before the instruction at the address; nothing is written to
    // flash. Watchpoints on flash and SRAM halt right after the instruction whose access overlaps.
    void addBreakpoint(uint32_t address) { points_.addBreakpoint(address); }
    void removeBreakpoint(uint32_t address) { points_.removeBreakpoint(address); }
    void addWatchpoint(uint32_t address, uint32_t length, WatchKind kind)
    {
        points_.addWatchpoint(address, length, kind);
    }
    void removeWatchpoint(uint32_t address, uint32_t length, WatchKind kind)
    {
        points_.removeWatchpoint(address, length, kind);
    }
    const DebugStop &debugStop() const { return debugStop_; }
    // The debugger's breakpoint at the instruction the core stands at, if one is set there.
    std::optional<uint32_t> breakpointHere() const;
    // A run that ended where a breakpoint is set stops there as one that went on would: debugStop() says so.
    bool meetBreakpointHere();
    // A debugger's range step: the runs that follow go on while the PC stays in [begin, end) and
    // end before the first instruction outside it, or at a breakpoint or watchpoint met first.
    void stepInRange(uint32_t begin, uint32_t end) { points_.stepInRange(begin, end); }
    void endRangeStep() { points_.endRangeStep(); }
    bool rangeStepping() const { return points_.rangeStepping(); }
    // Debugger access: registers, memory in flash or SRAM (false elsewhere). The PC keeps the Thumb bit.
    void setReg(CoreRegister r, uint32_t value);
    bool writeMemory(uint32_t address, const std::vector<uint8_t> &bytes);
    bool stopped() const { return stopRequested_; }
    // Ends run() after the next write to `address`; the engine finishes the block it is in, so
    // the run goes on cleanly when run() is called again.
    void pauseAfterWrite(uint32_t address) { pauseWrite_ = address; }
    // Ends run() when the next call of the delay routine returns (needs the routine found).
    void stopAfterNextDelay() { delayCalls_.stopAfterNext(); }
    bool stopAfterDelayPending() const { return delayCalls_.stopPending(); }
    // Ends run() at the first block that starts at or after `cycle` of the virtual clock.
    void stopAtCycle(uint64_t cycle) { stopCycle_ = cycle; }
    // Runs by blocks, the last instructions singly, to the boundary at `cycle`; points quiet unless honoured.
    SeekEnd runToCycle(uint64_t cycle, bool honourPoints);
    // Runs, points quiet, to the last boundary before `cycle` (a reverse step's landing); passed: replay to it.
    BoundaryBefore runToBoundaryBefore(uint64_t cycle);
    DelayFound delayFound() const { return delay().found; }
    uint32_t delayAddress() const { return delay().begin; }
    Timing timing() const { return config_.timing; }

    // Virtual clock: at the last peripheral access inside the block now executing, else at its start.
    uint64_t cycles() const;
    uint64_t delayCycles() const { return delayCycles_; }
    // Exact timing: the delay loop is charged by its closed form (the routine is the known loop
    // and a short run of it gave the closed form's cycles, registers and flags).
    bool delayByClosedForm() const { return closedForm_; }
    // Why exact timing runs the loop instead, empty when it does not.
    const std::string &closedFormRefusal() const { return closedFormRefusal_; }
    const InstructionCounts &instructionCounts() const { return instructions_; }
    // The bus reports progress (a distance line sent) to hold off the guard.
    void noteProgress() { guards_.progress(cycles()); }
    // While held (a debugger is attached), neither the guard nor a spin in a fault handler ends the
    // run: the core runs until the debugger halts it. Released, the guard counts from now.
    void holdGuards(bool held) { guards_.hold(held, cycles()); }
    // The exception the core is in (IPSR, as xPSR and ICSR's VECTACTIVE show it); 0 in thread mode.
    unsigned activeException() const;
    // A word of the System Control Space as the core holds it (ICSR showing the active exception);
    // nothing where the model has no register.
    std::optional<uint32_t> systemControlWord(uint32_t address) const;
    bool interrupted() const { return config_.interrupt && config_.interrupt->load(std::memory_order_relaxed); }

    bool faulted() const { return !faults_.empty(); }
    bool halted() const { return halted_; }
    // In the order they happened (a HardFault entry is usually followed by the handler's spin).
    const std::vector<Fault> &faults() const { return faults_; }
    const std::vector<Access> &accesses() const { return accesses_; }
    const std::vector<DelayCall> &delayCalls() const { return delayCalls_.calls(); }

    // Memory facts of the run.
    uint32_t lowestStackPointer() const { return sram_.lowestStackPointer(); }
    uint32_t sramBytesWritten() const { return sram_.bytesWritten(); }
    bool sramWritten(uint32_t address) const { return sram_.written(address); }
    // Writes outside [staticsBegin, staticsEnd) and [stackLimit, top of SRAM).
    using StrayWrites = sim::StrayWrites;
    const StrayWrites &strayWrites() const { return sram_.strayWrites(); }
    uint32_t staticsBegin() const { return sram_.layout().staticsBegin; }
    uint32_t staticsEnd() const { return sram_.layout().staticsEnd; }
    uint32_t stackLimit() const { return sram_.layout().stackLimit; }

    // What a snapshot keeps of the core, taken and put back between runs: the CPU's registers,
    // SRAM, flash (one copy shared by the snapshots taken while it is unchanged) and every field
    // of the run. Not the debugger's breakpoints, watchpoints and range step, nor whether guards
    // are held (a debugger's attachment), which stay; nor what is cached (translated and timed
    // blocks), dropped where restored memory changes code. A state of another machine is a
    // logic error.
    struct State;
    std::shared_ptr<const State> save();
    void restore(const State &state);
    // What a state takes in memory, the flash it shares aside.
    static size_t bytes(const State &state);

    uint32_t reg(CoreRegister r) const;
    std::vector<uint8_t> readMemory(uint32_t address, uint32_t size) const;
    const Image &image() const { return *image_; }
    // Flash now holds `image` (a debugger programmed it): its routines and layout, `facts`, from now on.
    void useImage(const Image &image, ImageFacts facts);

private:
    struct Hooks;
    friend struct Hooks;
    struct WindowContext;

    void setUp();
    void learnImage();
    const DelayRoutine &delay() const { return config_.image.delay; }
    const SpinHandler &spinHandler() const { return config_.image.spinHandler; }
    // The fields of the run a State copies, tied (defined in machine.cpp).
    template <class Self>
    static auto runFields(Self &m);
    void onBlock(uint32_t address, uint32_t size);
    void checkClosedForm();
    // At the routine's entry: charges the passes before the last one, which alone then runs.
    void enterDelayByClosedForm(bool atLoopHead);
    // Charges passes of the delay loop that a closed form stands for, as running them would.
    void chargeDelayPasses(const delay_loop::Passes &passes);
    bool breakpointAt(uint32_t address) const { return points_.breakpointAt(address); }
    // The debug points' code hooks, bound to the engine.
    size_t hookCode(uint32_t address, Hook kind) override;
    void unhookCode(size_t hook, uint32_t address) override;
    // The closed form may stand for the loop's passes: no step and no breakpoint among them.
    bool delayPassesMaySkip() const;
    // Both runs to a position; `boundary` takes the one found before the target.
    SeekEnd seek(uint64_t target, Seek::Mode mode, bool honourPoints, uint64_t &boundary);
    // The block about to run may hold the seek's target: it runs instruction by instruction.
    bool seekStopsBefore(uint32_t address, uint32_t size);
    // Cycles from `address` to the delay routine's return when the closed form stands for the passes; else 0.
    uint64_t closedFormSpan(uint32_t address) const;
    // At the loop's head: the passes that end by `latest` charged at once, r0 and flags as they leave them.
    bool skipDelayPasses(uint64_t latest);
    // The fewest cycles the instruction at the PC can take (a conditional branch by the flags).
    uint64_t leastCyclesAtPc() const;
    const BlockTiming &blockAt(uint32_t address, uint32_t size);
    // Charges the block under way, run to its end and on to `next`, and `extra` cycles with it.
    void settleBlock(uint32_t next, uint64_t extra = 0);
    // Charges the instructions of the current block before `address`, where the run stopped.
    void settleBefore(uint32_t address);
    // A branch to itself (a fault handler's spin a debugger watches): its passes charged at once.
    void skipSpin(uint32_t address);
    void onCode(uint32_t address);
    uint32_t instructionAfter(uint32_t pc) const;
    void onWatch(uint32_t address, unsigned size, bool write, uint32_t pc);
    void onRangeEnd(uint32_t address);
    void runEngine(uint64_t until, bool stepping);
    void raise(FaultKind kind, uint32_t pc, std::string text);
    // The core takes HardFault for `why` at the instruction at `pc` (its return address).
    void enterHardFault(uint32_t pc, const std::string &why);
    // The instruction at `at` raised `vector`, to return to `returnAddress` (the instruction itself
    // for a fault, the next one for a supervisor call); `cause` says what it was, for the report.
    void enterException(unsigned vector, uint32_t at, uint32_t returnAddress, FaultKind kind, const std::string &text,
                        const std::string &cause);
    // Charges the block under way up to `at`, the instruction there once, and `extra` cycles with it.
    void chargeThrough(uint32_t at, uint64_t extra);
    // The core can stack a frame and enter the handler of `vector`; otherwise it locks up.
    bool exceptionCanBeTaken(unsigned vector, uint32_t returnAddress) const;
    // The handler branched to an EXC_RETURN value: the frame unstacked, or a fault if it cannot be.
    void returnFromException();
    // An instruction fetch at `address`, which only flash and SRAM answer: a HardFault to come.
    void fetchFault(uint32_t address);
    // A data access outside flash, SRAM and the peripheral windows (`what` names it).
    void unmappedAccess(uint32_t address, uint32_t pc, const std::string &what);
    bool systemControl(uint32_t address, unsigned size, uint32_t &value, bool write);
    std::string placeOf(uint32_t address) const;
    void onSramWrite(uint32_t address, int size, uint32_t pc);
    void onAlignment(uint32_t address, int size, bool write, uint32_t pc);
    // The hint (YIELD, WFE, WFI) the engine ended its run after, or 0: it calls YIELD and WFE
    // invalid and stops cleanly after WFI, each right after the block that ends in it.
    uint16_t hintThatEndedTheRun(bool calledInvalid, uint64_t until) const;
    // True when the run goes on after the hint; false when the core sleeps for good.
    bool afterHint(uint16_t hint, uint32_t address);
    bool mmio(uint32_t address, unsigned size, uint32_t &value, bool write);
    std::string where(uint32_t pc) const;
    uint64_t cyclesAt(uint32_t pc) const;
    uint32_t pc() const;
    // The instruction making the data access now being hooked.
    uint32_t accessPc();
    // The engine's own register numbers, for the core's mechanics.
    uint32_t ucReg(int ucRegister) const;
    void writeReg(int ucRegister, uint32_t value);
    // Has the engine translate [begin, end) afresh, with the code hooks now present.
    void retranslate(uint64_t begin, uint64_t end);

    const Image *image_;
    Bus &bus_;
    MachineConfig config_;
    uc_struct *uc_ = nullptr;
    uint64_t id_;  // tells this machine's saved states from another's
    std::shared_ptr<const std::vector<uint8_t>> flashCopy_;  // what flash holds, while a debugger has not written it since

    // Clock.
    uint64_t cycles_ = 0;        // up to the start of the block now executing
    uint64_t accessCycles_ = 0;  // at the last peripheral access
    uint64_t delayCycles_ = 0;
    InstructionCounts instructions_;
    uint64_t runLimit_ = 0;
    uint64_t stopCycle_ = ~uint64_t(0);
    const BlockTiming *current_ = nullptr;
    bool currentIsDelay_ = false;
    size_t accessIndex_ = 0;                                 // data accesses made so far in the current block
    std::vector<std::unique_ptr<BlockTiming>> flashBlocks_;  // by halfword address
    std::vector<std::unique_ptr<BlockTiming>> otherBlocks_;
    std::unique_ptr<BlockTiming> rewrittenCurrent_;  // the block under way when a debugger rewrote its flash

    uint32_t previousBlock_ = 0xFFFFFFFFu;

    bool closedForm_ = false;
    bool probing_ = false;     // the short run of the delay loop that checks its closed form
    uint64_t probeStart_ = 0;  // instructions executed when the probe began
    std::string closedFormRefusal_;

    bool started_ = false;
    bool stopRequested_ = false;
    bool halted_ = false;  // a fault the run cannot go on from
    uint32_t pauseWrite_ = 0xFFFFFFFFu;
    std::vector<std::unique_ptr<WindowContext>> windowContexts_;
    std::vector<Fault> faults_;
    std::string pendingFault_;  // a HardFault cause seen inside an instruction
    // An unaligned access to a peripheral window, which the engine hands on as aligned pieces.
    struct Misaligned {
        uint32_t address = 0;
        int size = 0;  // 0: none
        bool write = false;
    } misaligned_;
    bool eventRegister_ = false;  // set by SEV and exception entry, consumed by WFE; clear at reset
    uint32_t pendingFaultPc_ = 0;
    bool pendingSupervisorCall_ = false;
    bool pendingExceptionReturn_ = false;  // a branch to an EXC_RETURN value ended the engine's run
    bool pendingFetchFault_ = false;       // pendingFault_ is a fetch's, where nothing ran
    // What took the last exception (its number is the IPSR's), for the report of a spin in its handler.
    std::string entryCause_;
    Guards guards_;  // its counts saved apart in a State
    std::vector<Access> accesses_;
    DelayCalls delayCalls_;

    SramWatch sram_;  // its marks saved apart in a State

    DebugPoints points_{*this};  // the debugger's, kept over a restore
    DebugStop debugStop_;
    uint32_t resumeAt_ = 0xFFFFFFFFu;  // the breakpoint the core resumes from does not halt it again
    uint32_t watchResume_ = 0;         // after the instruction whose access met a watchpoint
    // Within one access and the engine's run that follows it, never between runs: no snapshot keeps them.
    bool resumeAfterAccess_ = false;  // stopAfterAccess() asked: the run resumes at watchResume_
    bool inAccess_ = false;
    uint32_t accessPc_ = 0;  // the instruction of the peripheral access under way
    unsigned stepInstructions_ = 0;
    bool stepping_ = false;
    static constexpr uint32_t kNoBlock = 0xFFFFFFFFu;
    uint32_t blockStop_ = kNoBlock;  // the block a stop came before
    Seek seek_;                      // a run to a position under way
};

}  // namespace emu

#endif
