#include "emu/machine.h"
#include "protocol/counted.h"
#include "protocol/hex.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace emu {

namespace {

using delay_loop::kFlagsMask;
using delay_loop::kHead;

constexpr uint32_t kExcReturnThread = 0xFFFFFFF9u;   // back to thread mode on the main stack
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1u;  // back to the handler it preempted
constexpr uint32_t kHardFaultVector = 3;
constexpr uint32_t kSupervisorCallVector = 11;
constexpr uint32_t kIpsrMask = 0x3Fu;       // the exception number in the xPSR
constexpr uint32_t kStackPadded = 1u << 9;  // stacked xPSR: the frame was aligned down by a word
constexpr uint32_t kThumbState = 1u << 24;  // xPSR's T bit

// Where the part decodes addresses the board model maps nothing at: the peripheral region (this
// family's other peripherals and its boot configuration) and the core's private peripheral bus.
// An access there is the model's limit. Anywhere else (past flash or SRAM in their regions, the
// external regions) nothing answers: the bus replies with an error, which the core takes as a
// HardFault. That the bus answers an undecoded address with an error is this model's choice, as
// parts of its kind do; the part's own documentation here does not say.
bool partDecodes(uint32_t address)
{
    return kPartPeripherals.contains(address) || kPrivatePeripheralBus.contains(address);
}

const char *exceptionName(unsigned vector)
{
    switch (vector) {
    case 2: return "NMI";
    case kHardFaultVector: return "HardFault";
    case 11: return "SVCall";
    case 14: return "PendSV";
    case 15: return "SysTick";
    default: return "interrupt";
    }
}

constexpr uint32_t kBranchToSelf = 0xE7FE;  // "b ."

void check(uc_err err, const char *what)
{
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("emulation engine: ") + what + ": " + uc_strerror(err));
}

// The most cycles one instruction can add to its block's cost: a taken branch, a faulting encoding's
// issue, an exception's entry or return.
constexpr uint64_t kSeekSlack = 2 + std::max(kExceptionEntryCycles, kExceptionReturnCycles);

// A conditional branch's condition (its encoding's bits 11-8) on the xPSR's N, Z, C and V.
bool conditionHolds(unsigned condition, uint32_t xpsr)
{
    const bool n = (xpsr >> 31) & 1, z = (xpsr >> 30) & 1, c = (xpsr >> 29) & 1, v = (xpsr >> 28) & 1;
    switch (condition) {
    case 0x0: return z;
    case 0x1: return !z;
    case 0x2: return c;
    case 0x3: return !c;
    case 0x4: return n;
    case 0x5: return !n;
    case 0x6: return v;
    case 0x7: return !v;
    case 0x8: return c && !z;
    case 0x9: return !c || z;
    case 0xA: return n == v;
    case 0xB: return n != v;
    case 0xC: return !z && n == v;
    case 0xD: return z || n != v;
    default: return true;
    }
}

uint64_t nextMachineId()
{
    static std::atomic<uint64_t> next{0};
    return ++next;
}

}  // namespace

struct Machine::WindowContext {
    Machine *machine;
    uint32_t base;
};

// The engine's C callbacks, forwarding to the machine.
struct Machine::Hooks {
    static void block(uc_engine *, uint64_t address, uint32_t size, void *user)
    {
        static_cast<Machine *>(user)->onBlock(static_cast<uint32_t>(address), size);
    }

    static void sramWrite(uc_engine *, uc_mem_type, uint64_t address, int size, int64_t, void *user)
    {
        auto *m = static_cast<Machine *>(user);
        const uint32_t pc = m->accessPc();
        m->onSramWrite(static_cast<uint32_t>(address), size, pc);
        if (m->points_.watching()) m->onWatch(static_cast<uint32_t>(address), static_cast<unsigned>(size), true, pc);
    }

    static void code(uc_engine *, uint64_t address, uint32_t, void *user)
    {
        static_cast<Machine *>(user)->onCode(static_cast<uint32_t>(address));
    }

    static void rangeEnd(uc_engine *, uint64_t address, uint32_t, void *user)
    {
        static_cast<Machine *>(user)->onRangeEnd(static_cast<uint32_t>(address));
    }

    // While stepping: the second instruction is not executed.
    static void stepCode(uc_engine *, uint64_t, uint32_t, void *user)
    {
        auto *m = static_cast<Machine *>(user);
        if (m->probing_) return;
        if (m->stepInstructions_++ == 1) m->stop();
    }

    static void memoryRead(uc_engine *, uc_mem_type, uint64_t address, int size, int64_t, void *user)
    {
        auto *m = static_cast<Machine *>(user);
        const uint32_t pc = m->accessPc();
        if (address & uint64_t(size - 1)) m->onAlignment(static_cast<uint32_t>(address), size, false, pc);
        if (m->points_.watching()) m->onWatch(static_cast<uint32_t>(address), static_cast<unsigned>(size), false, pc);
    }

    static bool invalid(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user)
    {
        auto *m = static_cast<Machine *>(user);
        const uint32_t at = static_cast<uint32_t>(address);
        const std::string bytes = protocol::counted(size, "byte", "bytes") + " at " + protocol::hexAddress(address);
        if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
            // The core fetches from flash and SRAM alone: elsewhere nothing answers, or the region
            // is execute-never. The block that jumped there ran; the fault is the fetch's.
            m->fetchFault(at);
            m->stop();
            return false;
        }
        const uint32_t pc = m->accessPc();
        if (type == UC_MEM_WRITE_PROT) {
            m->raise(FaultKind::badAccess, pc,
                     "write of " + bytes + " (flash is read-only) by the instruction at " + m->where(pc));
        } else {
            m->unmappedAccess(at, pc, (type == UC_MEM_WRITE_UNMAPPED ? "write of " : "read of ") + bytes);
        }
        m->stop();
        return false;
    }

    static void interrupt(uc_engine *, uint32_t number, void *user)
    {
        auto *m = static_cast<Machine *>(user);
        constexpr uint32_t kSupervisorCall = 2;  // the engine's number for SVC
        constexpr uint32_t kExceptionExit = 8;   // a branch to an EXC_RETURN value
        constexpr uint32_t kPrefetchAbort = 3;
        if (number == kSupervisorCall) {
            m->pendingSupervisorCall_ = true;
            m->pendingFaultPc_ = m->pc();  // already past the SVC: the return address
        } else if (number == kExceptionExit) {
            m->pendingExceptionReturn_ = true;
        } else if (number == kPrefetchAbort) {
            m->fetchFault(m->pc());  // a fetch from a peripheral window
        } else if (m->pendingFault_.empty()) {
            m->pendingFault_ = "exception " + std::to_string(number) + " raised";
            m->pendingFaultPc_ = m->pc();
        }
        m->stop();
    }

    // Sees a peripheral access as the instruction made it, before the engine splits an unaligned
    // one into aligned pieces for the window.
    static void windowAccess(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user)
    {
        auto *m = static_cast<Machine *>(user);
        if ((address & uint64_t(size - 1)) && m->misaligned_.size == 0)
            m->misaligned_ = {static_cast<uint32_t>(address), size, type == UC_MEM_WRITE};
    }

    static uint64_t windowRead(uc_engine *, uint64_t offset, unsigned size, void *user)
    {
        auto *w = static_cast<WindowContext *>(user);
        uint32_t value = 0;
        w->machine->mmio(w->base + static_cast<uint32_t>(offset), size, value, false);
        return value;
    }

    static void windowWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user)
    {
        auto *w = static_cast<WindowContext *>(user);
        uint32_t v = static_cast<uint32_t>(value);
        w->machine->mmio(w->base + static_cast<uint32_t>(offset), size, v, true);
    }
};

Machine::Machine(const Image &image, Bus &bus, MachineConfig config)
    : image_(&image), bus_(bus), config_(std::move(config)), id_(nextMachineId())
{
    // The image must fit before the engine exists, which a throw would otherwise leave open.
    for (const auto &seg : image_->segments()) {
        if (!kFlash.contains(seg.address, seg.bytes.size()))
            throw ImageError(image_->path() + ": a load segment at " + protocol::hexAddress(seg.address) + " (" +
                             std::to_string(seg.bytes.size()) + " bytes) lies outside the " +
                             std::to_string(kFlash.size / 1024) + " KB flash");
    }
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    try {
        setUp();
    } catch (...) {
        uc_close(uc_);
        uc_ = nullptr;
        throw;
    }
}

void Machine::setUp()
{
    // The engine's closest core; without the model it still runs M-class Thumb.
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0);

    check(uc_mem_map(uc_, kFlash.base, kFlash.size, UC_PROT_READ | UC_PROT_EXEC), "map flash");
    check(uc_mem_map(uc_, kSram.base, kSram.size, UC_PROT_ALL), "map SRAM");
    for (const auto &seg : image_->segments())
        check(uc_mem_write(uc_, seg.address, seg.bytes.data(), seg.bytes.size()), "load flash");
    const std::vector<uint8_t> fill(kSram.size, kSramPowerUpFill);
    check(uc_mem_write(uc_, kSram.base, fill.data(), fill.size()), "fill SRAM");

    auto &contexts = windowContexts_;
    for (const auto &w : config_.windows) {
        contexts.push_back(std::make_unique<WindowContext>(WindowContext{this, w.base}));
        check(uc_mmio_map(uc_, w.base, w.size, Hooks::windowRead, contexts.back().get(), Hooks::windowWrite,
                          contexts.back().get()),
              "map a peripheral window");
        uc_hook hook;
        check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                          reinterpret_cast<void *>(Hooks::windowAccess), this, w.base, uint64_t(w.base) + w.size - 1),
              "peripheral alignment hook");
    }

    // The core's own System Control Space, which the firmware reads as the debugger does.
    contexts.push_back(std::make_unique<WindowContext>(WindowContext{this, kSystemControl.base}));
    check(uc_mmio_map(uc_, kSystemControl.base, kSystemControl.size, Hooks::windowRead, contexts.back().get(),
                      Hooks::windowWrite, contexts.back().get()),
          "map the System Control Space");
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(Hooks::windowAccess),
                      this, kSystemControl.base, kSystemControl.end() - 1),
          "System Control Space alignment hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(Hooks::block), this, 1, 0), "block hook");
    // Every data access is hooked (flash, SRAM, the windows): counting them within a block tells
    // which instruction made each, since the engine's program counter stays at the block start.
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(Hooks::sramWrite), this, kSram.base,
                      kSram.end() - 1),
          "SRAM write hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ, reinterpret_cast<void *>(Hooks::memoryRead), this, kFlash.base,
                      kFlash.end() - 1),
          "flash read hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ, reinterpret_cast<void *>(Hooks::memoryRead), this, kSram.base,
                      kSram.end() - 1),
          "SRAM read hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void *>(Hooks::invalid),
                      this, 1, 0),
          "invalid access hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(Hooks::interrupt), this, 1, 0),
          "interrupt hook");

    learnImage();
    flashBlocks_.resize(kFlash.size / 2);
    if (config_.timing == Timing::exact) checkClosedForm();
}

// What the run needs of the image's layout, from the facts it was given.
void Machine::learnImage() { sram_.setLayout(config_.image.sram); }

void Machine::useImage(const Image &image, ImageFacts facts)
{
    image_ = &image;
    config_.image = std::move(facts);
    flashCopy_.reset();
    learnImage();
    closedForm_ = false;
    closedFormRefusal_.clear();
    if (config_.timing == Timing::exact) checkClosedForm();
}

Machine::~Machine()
{
    if (!uc_) return;
    // The engine's close forgets the bitmap it keeps of the code on a page that code ran from and
    // that was written to since (SRAM holding code): dropping SRAM's translated code frees it first.
    uc_ctl_remove_cache(uc_, kSram.base, kSram.end());
    uc_close(uc_);
}

uint32_t Machine::pc() const
{
    uint32_t v = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &v);
    return v;
}

namespace {

// The engine's number of each of the core's registers, in CoreRegister's order.
constexpr int kEngineRegister[] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3, UC_ARM_REG_R4,   UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,      UC_ARM_REG_R8,      UC_ARM_REG_R9, UC_ARM_REG_R10,  UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,      UC_ARM_REG_LR,      UC_ARM_REG_PC, UC_ARM_REG_XPSR, UC_ARM_REG_MSP,
    UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL,
};
static_assert(std::size(kEngineRegister) == kCoreRegisterCount);

int engineRegister(CoreRegister r) { return kEngineRegister[static_cast<size_t>(r)]; }

}  // namespace

uint32_t Machine::reg(CoreRegister r) const { return ucReg(engineRegister(r)); }

uint32_t Machine::ucReg(int ucRegister) const
{
    uint32_t v = 0;
    uc_reg_read(uc_, ucRegister, &v);
    return v;
}

void Machine::writeReg(int ucRegister, uint32_t value) { uc_reg_write(uc_, ucRegister, &value); }

std::vector<uint8_t> Machine::readMemory(uint32_t address, uint32_t size) const
{
    std::vector<uint8_t> bytes(size);
    if (uc_mem_read(uc_, address, bytes.data(), size) != UC_ERR_OK) bytes.clear();
    return bytes;
}

std::string Machine::where(uint32_t pc) const { return protocol::hexAddress(pc) + " (" + image_->describe(pc) + ")"; }

uint64_t Machine::cyclesAt(uint32_t pc) const { return cycles_ + (current_ ? current_->cyclesBeforeAddress(pc) : 0); }

uint64_t Machine::cycles() const { return std::max(cycles_, accessCycles_); }

uint32_t Machine::accessPc()
{
    const uint32_t at = current_ ? current_->accessAddress(accessIndex_) : 0;
    ++accessIndex_;
    return at ? at : pc();
}

void Machine::stop()
{
    stopRequested_ = true;
    uc_emu_stop(uc_);
}

void Machine::raise(FaultKind kind, uint32_t pc, std::string text)
{
    Fault f;
    f.kind = kind;
    f.pc = pc;
    f.cycle = cyclesAt(pc);
    f.text = std::move(text);
    faults_.push_back(std::move(f));
    if (kind != FaultKind::hardFault && kind != FaultKind::exception) halted_ = true;
}

const BlockTiming &Machine::blockAt(uint32_t address, uint32_t size)
{
    if (kFlash.contains(address, size)) {
        auto &slot = flashBlocks_[(address - kFlash.base) / 2];
        if (!slot || slot->size != size) {
            const std::vector<uint8_t> code = readMemory(address, size);
            slot = std::make_unique<BlockTiming>(timeBlock(address, code.data(), size));
        }
        return *slot;
    }
    // Code outside flash may change under us: timed afresh each time.
    const std::vector<uint8_t> code = readMemory(address, size);
    otherBlocks_.clear();
    otherBlocks_.push_back(
        std::make_unique<BlockTiming>(timeBlock(address, code.data(), static_cast<uint32_t>(code.size()))));
    return *otherBlocks_.back();
}

void Machine::settleBlock(uint32_t next, uint64_t extra)
{
    if (!current_) return;
    uint64_t c = current_->cycles + extra;
    if (current_->endsInConditionalBranch && next != current_->fallThrough()) c += 1;  // taken
    cycles_ += c;
    if (currentIsDelay_) delayCycles_ += c;
    instructions_.executed += current_->instructions;
    instructions_.charged += current_->instructions;
    if (current_->sendsEvent) eventRegister_ = true;
    if (config_.observer && !probing_)
        config_.observer->onCharge(
            {current_->start, current_->fallThrough(), 1, c, c - extra > current_->cycles ? 1u : 0u});
    current_ = nullptr;
}

void Machine::onBlock(uint32_t address, uint32_t size)
{
    if (stopRequested_) {
        blockStop_ = address;
        uc_emu_stop(uc_);  // the engine may not have seen the first request yet
        return;
    }
    settleBlock(address);
    if (stepping_ && stepInstructions_ > 0) {
        blockStop_ = address;  // the step's instruction branched: the step ends before the target
        stop();
        return;
    }
    if (probing_) {
        // The loop branches back past the entry; reaching the entry again is the return.
        if (address == delay().begin && instructions_.executed != probeStart_) {
            stop();
            return;
        }
        current_ = &blockAt(address, size);
        currentIsDelay_ = true;
        accessIndex_ = 0;
        return;
    }
    if (rangeStepping() && !seek_.active() && !points_.inRange(address)) {
        debugStop_ = {DebugStop::Kind::rangeLeft, address, WatchKind::write};
        blockStop_ = address;  // a branch left the range
        stop();
        return;
    }
    if ((runLimit_ != 0 && cycles_ >= runLimit_) || cycles_ >= stopCycle_ || interrupted()) {
        blockStop_ = address;
        stop();  // before the block runs, so the next run() charges it once
        return;
    }
    if (seek_.aiming() && !stepping_ && seekStopsBefore(address, size)) {
        seek_.hold();
        blockStop_ = address;
        stop();
        return;
    }
    const uint32_t previous = previousBlock_;
    previousBlock_ = address;
    const uint32_t sp = ucReg(UC_ARM_REG_SP);

    if (guards_.spinning(spinHandler(), address, previous)) {
        // The handler by the exception the core is in, not by whichever alias names its address.
        const unsigned active = activeException();
        std::string text;
        if (active != 0) {
            std::string name = image_->describe(address);
            for (const NamedHandler &h : config_.image.handlers)
                if (h.vector == active && h.address == (address & ~1u)) name = h.name;
            text = std::string("the CPU spins in the ") + exceptionName(active) + " handler at " +
                   protocol::hexAddress(address) + " (" + name + "), taken for " + entryCause_;
        } else {
            text = "the CPU spins in " + spinHandler().name + " at " + where(address) + ", jumped to from " +
                   where(guards_.spinEntryFrom());
        }
        raise(FaultKind::handlerSpin, address, text);
        stop();
        return;
    }

    // A breakpoint at the delay routine's entry halts before the call is taken in: the call's
    // bookkeeping and its closed form wait for the resume, so the debugger sees the caller's count.
    const bool haltsAtDelayEntry =
        address == delay().begin && address != resumeAt_ && !seek_.quiet() && breakpointAt(address);
    if (haltsAtDelayEntry) {
        current_ = &blockAt(address, size);
        currentIsDelay_ = true;
        accessIndex_ = 0;
        return;
    }

    delayCalls_.blockAt(address, cycles_);
    const bool delayEntry = address == delay().begin && delay().end != 0;
    if (config_.traceAccesses && delayEntry)
        delayCalls_.log(cycles_, ucReg(UC_ARM_REG_R0), ucReg(UC_ARM_REG_LR) & ~1u, closedForm_);
    if (delayCalls_.stopDueAt(address)) {
        blockStop_ = address;
        stop();
        return;
    }
    if (delayEntry) delayCalls_.entered(ucReg(UC_ARM_REG_LR) & ~1u);

    if (config_.observer) config_.observer->onBlock(address, sp);
    if (closedForm_ && (address == delay().begin || address == delay().begin + kHead) && delayPassesMaySkip())
        enterDelayByClosedForm(address != delay().begin);
    current_ = &blockAt(address, size);
    currentIsDelay_ = address >= delay().begin && address < delay().end;
    accessIndex_ = 0;
    if (guards_.held()) skipSpin(address);

    sram_.noteStackPointer(sp);

    if (const uint64_t idle = guards_.hung(cycles_, config_.watchdogCycles)) {
        raise(FaultKind::noProgress, address,
              config_.guardWords
                  ? config_.guardWords(idle, where(address))
                  : "no progress for " + sim::groupedDigits(idle) + " cycles; the CPU is at " + where(address));
        stop();
        return;
    }
}

void Machine::skipSpin(uint32_t address)
{
    // Nothing changes while the core branches to itself: the passes up to the run's next stop but
    // the last are charged at once, as the delay loop's closed form charges its passes.
    if (current_->size != 2 || current_->instructions != 1 || stepping_ || (rangeStepping() && !seek_.active()) ||
        (breakpointAt(address) && !seek_.quiet()))
        return;
    const std::vector<uint8_t> code = readMemory(address, 2);
    if (code.size() != 2 || uint16_t(code[0] | code[1] << 8) != kBranchToSelf) return;
    const uint64_t limit = std::min({runLimit_ != 0 ? runLimit_ : ~uint64_t(0), stopCycle_, seek_.latest()});
    const uint64_t pass = current_->cycles;
    if (limit == ~uint64_t(0) || pass == 0 || limit <= cycles_ + 2 * pass) return;
    const uint64_t passes = (limit - cycles_) / pass - 1;
    cycles_ += passes * pass;
    instructions_.charged += passes;
    if (config_.observer) config_.observer->onCharge({address, address + 2, passes, passes * pass, 0, false});
}

void Machine::settleBefore(uint32_t address)
{
    if (!current_ || address < current_->start || address >= current_->fallThrough()) return;
    const uint64_t c = current_->cyclesBeforeAddress(address);
    cycles_ += c;
    if (currentIsDelay_) delayCycles_ += c;
    if (config_.observer && address > current_->start) config_.observer->onCharge({current_->start, address, 1, c, 0});
    const std::vector<uint8_t> code = readMemory(current_->start, address - current_->start + 2);
    for (size_t at = 0; at + 2 <= code.size() && current_->start + at < address;) {
        const uint16_t first = uint16_t(code[at] | code[at + 1] << 8);
        const uint16_t second = at + 4 <= code.size() ? uint16_t(code[at + 2] | code[at + 3] << 8) : 0;
        at += thumbTiming(first, second).length;
        ++instructions_.executed;
        ++instructions_.charged;
    }
    current_ = nullptr;
}

void Machine::onCode(uint32_t address)
{
    if (probing_ || seek_.quiet()) return;  // the closed form's check and a quiet seek run under the points
    if (address == resumeAt_) {
        resumeAt_ = 0xFFFFFFFFu;
        return;
    }
    if (stopRequested_) return;
    debugStop_ = {DebugStop::Kind::breakpoint, address, WatchKind::write};
    stop();
}

// The code ran on past the range's end without a branch.
void Machine::onRangeEnd(uint32_t address)
{
    if (probing_ || seek_.active() || stopRequested_ || !rangeStepping() || address != points_.rangeEnd()) return;
    debugStop_ = {DebugStop::Kind::rangeLeft, address, WatchKind::write};
    stop();
}

size_t Machine::hookCode(uint32_t address, Hook kind)
{
    const bool breakpoint = kind == Hook::breakpoint;
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(breakpoint ? Hooks::code : Hooks::rangeEnd),
                      this, address, address),
          breakpoint ? "breakpoint hook" : "range step hook");
    retranslate(address, uint64_t(address) + 2);
    return hook;
}

void Machine::unhookCode(size_t hook, uint32_t address)
{
    uc_hook_del(uc_, hook);
    retranslate(address, uint64_t(address) + 2);
}

// The engine stops once the instruction at `pc` is done, its program counter still at the block's
// start: the run resumes at the instruction after it.
uint32_t Machine::instructionAfter(uint32_t pc) const
{
    const std::vector<uint8_t> code = readMemory(pc, 4);
    const uint16_t first = code.size() == 4 ? uint16_t(code[0] | code[1] << 8) : 0;
    const uint16_t second = code.size() == 4 ? uint16_t(code[2] | code[3] << 8) : 0;
    return pc + thumbTiming(first, second).length;
}

void Machine::stopAfterAccess()
{
    if (!inAccess_) return;
    if (debugStop_.kind != DebugStop::Kind::watchpoint) watchResume_ = instructionAfter(accessPc_);
    resumeAfterAccess_ = true;
    stop();
}

void Machine::onWatch(uint32_t address, unsigned size, bool write, uint32_t pc)
{
    if (debugStop_.kind != DebugStop::Kind::none || seek_.quiet()) return;
    if (const DebugPoints::Watchpoint *w = points_.watchpointHit(address, size, write)) {
        debugStop_ = {DebugStop::Kind::watchpoint, w->address, w->kind};
        watchResume_ = instructionAfter(pc);
        stop();
    }
}

void Machine::setReg(CoreRegister r, uint32_t value)
{
    writeReg(engineRegister(r), r == CoreRegister::pc ? value | 1u : value);  // the core runs Thumb only
}

bool Machine::writeMemory(uint32_t address, const std::vector<uint8_t> &bytes)
{
    const uint64_t end = uint64_t(address) + bytes.size();
    const bool inFlash = kFlash.contains(address, bytes.size());
    const bool inSram = kSram.contains(address, bytes.size());
    if (!inFlash && !inSram) return false;
    if (bytes.empty()) return true;
    if (uc_mem_write(uc_, address, bytes.data(), bytes.size()) != UC_ERR_OK) return false;
    if (inFlash) {
        flashCopy_.reset();
        // A flashed change: its blocks are translated and timed afresh.
        // The block under way keeps the timing it started with until it is charged.
        for (auto &slot : flashBlocks_)
            if (slot && slot->start < end && address < slot->fallThrough()) {
                if (slot.get() == current_) rewrittenCurrent_ = std::move(slot);
                else slot.reset();
            }
        uc_ctl_remove_cache(uc_, address, end);
    }
    return true;
}

void Machine::enterDelayByClosedForm(bool atLoopHead)
{
    // The loop runs its last pass only, from the count with the same remainder, and so leaves r0
    // and the flags as the whole loop would; the engine stays in its translated code throughout.
    // At the loop's head (a debugger stepped the first SUBS) r0 is the count less 2.
    const delay_loop::Passes passes = delay_loop::allButLastPass(ucReg(UC_ARM_REG_R0), atLoopHead);
    writeReg(UC_ARM_REG_R0, passes.r0);
    chargeDelayPasses(passes);
}

void Machine::chargeDelayPasses(const delay_loop::Passes &passes)
{
    cycles_ += passes.cycles;
    delayCycles_ += passes.cycles;
    instructions_.charged += passes.instructions;
    // The passes skipped: the loop's body, from its second instruction to the taken branch.
    if (config_.observer)
        config_.observer->onCharge({delay().begin + kHead, delay().begin + kHead + 2 * delay_loop::kBody, passes.passes,
                                    passes.cycles, passes.passes, false});
}

std::optional<uint32_t> Machine::breakpointHere() const
{
    const uint32_t at = pc() & ~1u;
    if (!breakpointAt(at)) return std::nullopt;
    return at;
}

bool Machine::meetBreakpointHere()
{
    const std::optional<uint32_t> at = breakpointHere();
    if (at) debugStop_ = {DebugStop::Kind::breakpoint, *at, WatchKind::write};
    return at.has_value();
}

bool Machine::delayPassesMaySkip() const
{
    // A step runs the loop's own instructions; a breakpoint inside the loop is met on every pass;
    // a range step may stop among the passes unless its range holds them all.
    if (stepping_) return false;
    if (seek_.quiet()) return true;
    if (rangeStepping() && !seek_.active() &&
        (points_.rangeBegin() > delay().begin + kHead || points_.rangeEnd() < delay().begin + delay_loop::kEnd))
        return false;
    return !points_.breakpointIn(delay().begin + kHead, delay().begin + delay_loop::kEnd);
}

uint64_t Machine::closedFormSpan(uint32_t address) const
{
    const bool atEntry = address == delay().begin, atHead = address == delay().begin + kHead;
    if (!closedForm_ || (!atEntry && !atHead) || !delayPassesMaySkip()) return 0;
    // A breakpoint at the entry halts before the closed form is taken (see onBlock).
    if (atEntry && address != resumeAt_ && !seek_.quiet() && breakpointAt(address)) return 0;
    // At the loop's head the first SUBS has run: r0 is the count less 2.
    return delay_loop::cyclesToReturn(ucReg(UC_ARM_REG_R0), atHead);
}

bool Machine::skipDelayPasses(uint64_t latest)
{
    if (pc() != delay().begin + kHead || closedFormSpan(pc()) == 0 || latest < cycles_ + delay_loop::kPassCycles)
        return false;
    const delay_loop::Passes passes = delay_loop::passesWithin(ucReg(UC_ARM_REG_R0), latest - cycles_);
    if (passes.passes == 0) return false;
    writeReg(UC_ARM_REG_R0, passes.r0);
    writeReg(UC_ARM_REG_XPSR, (ucReg(UC_ARM_REG_XPSR) & ~kFlagsMask) | passes.flags);
    chargeDelayPasses(passes);
    return true;
}

bool Machine::seekStopsBefore(uint32_t address, uint32_t size)
{
    if (cycles_ >= seek_.target()) return true;
    const uint64_t span = closedFormSpan(address);
    const BlockTiming &block = blockAt(address, size);
    // Reach: every boundary the block passes lies before its cost's end (a faulting encoding's issue
    // aside); what it may add beyond (a taken branch, an exception) holds no boundary before.
    // Before: the block runs only when the boundary after it falls before the target whatever it takes.
    return seek_.stopsBefore(cycles_, span != 0 ? span : block.cycles + (block.faults ? 1 : 0),
                             span != 0 ? span : block.cycles + kSeekSlack);
}

uint64_t Machine::leastCyclesAtPc() const
{
    const uint32_t at = pc();
    std::vector<uint8_t> code = readMemory(at, 4);
    if (code.size() != 4) code = readMemory(at, 2);
    if (code.size() < 2) return 1;
    const uint16_t first = uint16_t(code[0] | code[1] << 8);
    const uint16_t second = code.size() == 4 ? uint16_t(code[2] | code[3] << 8) : 0;
    const InstructionTiming t = thumbTiming(first, second);
    if (t.faults) {
        // Issued, then the exception's entry, unless the core locks up (as enterException decides).
        const bool call = (first & 0xFF00u) == 0xDF00u;
        const unsigned active = activeException();
        const unsigned vector = call && active == 0 ? kSupervisorCallVector : kHardFaultVector;
        const bool taken = active != kHardFaultVector && exceptionCanBeTaken(vector, call ? at + 2 : at);
        return 1 + (taken ? kExceptionEntryCycles : 0);
    }
    const bool taken = t.conditionalBranch && conditionHolds((first >> 8) & 0xFu, ucReg(UC_ARM_REG_XPSR));
    return t.cycles + (taken ? 1 : 0);
}

SeekEnd Machine::runToCycle(uint64_t cycle, bool honourPoints)
{
    uint64_t boundary = 0;
    return seek(cycle, Seek::Mode::reach, honourPoints, boundary);
}

BoundaryBefore Machine::runToBoundaryBefore(uint64_t cycle)
{
    BoundaryBefore b;
    b.end = seek(cycle, Seek::Mode::before, false, b.cycle);
    return b;
}

SeekEnd Machine::seek(uint64_t target, Seek::Mode mode, bool honourPoints, uint64_t &boundary)
{
    if (!started_) startAtReset();
    boundary = cycles();
    if (halted_) return SeekEnd::ended;
    if (mode == Seek::Mode::reach ? cycles() > target : cycles() >= target) return SeekEnd::behind;
    const uint32_t startPc = pc();
    const uint64_t startCycles = cycles();
    seek_.begin(mode, honourPoints);
    const auto end = [&](SeekEnd how) {
        seek_.end();
        if (how == SeekEnd::ended || how == SeekEnd::point) boundary = cycles();
        return how;
    };
    // Before each instruction the core stands at a boundary: the breakpoint it started from alone
    // does not halt it, as a resumed run() goes on from one.
    const auto breakpointHere = [&] {
        if (!honourPoints || (pc() == startPc && cycles() == startCycles) || !breakpointAt(pc())) return false;
        debugStop_ = {DebugStop::Kind::breakpoint, pc(), WatchKind::write};
        return true;
    };
    for (;;) {
        if (mode == Seek::Mode::reach && cycles() >= target)
            return end(cycles() == target ? SeekEnd::atBoundary : SeekEnd::passed);
        if (breakpointHere()) return end(SeekEnd::point);
        // By blocks, until one ahead may hold the target.
        seek_.aim(target);
        runEngine(kNoAddress, false);
        seek_.unaim();
        if (debugStop_.kind != DebugStop::Kind::none) return end(SeekEnd::point);
        if (mode == Seek::Mode::reach && cycles() >= target)
            return end(cycles() == target ? SeekEnd::atBoundary : SeekEnd::passed);
        if (halted_ || !seek_.held() || cycles() >= target) return end(SeekEnd::ended);
        // In the delay loop's passes, those before the target at once.
        if (skipDelayPasses(seek_.latestFor(target))) continue;
        if (mode == Seek::Mode::before && cycles() + leastCyclesAtPc() >= target) {
            boundary = cycles();
            return end(SeekEnd::atBoundary);
        }
        if (breakpointHere()) return end(SeekEnd::point);
        // One instruction, then the blocks again from the boundary after it.
        const uint64_t was = cycles();
        const uint32_t wasPc = pc(), pause = pauseWrite_;
        step();
        if (debugStop_.kind != DebugStop::Kind::none) return end(SeekEnd::point);
        if (halted_ || pauseWrite_ != pause || (cycles() == was && pc() == wasPc)) return end(SeekEnd::ended);
        if (mode == Seek::Mode::before && cycles() >= target) {
            boundary = was;  // an exception took the core past it: a replay to `was` stands there
            seek_.end();
            return SeekEnd::passed;
        }
    }
}

// Runs the image's delay routine once, instruction by instruction, from a state saved and put
// back around it, and takes the closed form only if the run agrees with it in everything.
void Machine::checkClosedForm()
{
    const std::vector<uint8_t> code =
        delay().end != 0 ? readMemory(delay().begin, delay().end - delay().begin) : std::vector<uint8_t>();
    closedFormRefusal_ = delay_loop::refusalBeforeRun(delay(), code);
    if (!closedFormRefusal_.empty()) return;
    const int saved[] = {UC_ARM_REG_R0, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};
    uint32_t values[std::size(saved)];
    for (size_t i = 0; i < std::size(saved); ++i) values[i] = ucReg(saved[i]);
    const uint64_t cycles = cycles_, delayBefore = delayCycles_;
    const InstructionCounts instructions = instructions_;
    const uint32_t previous = previousBlock_;

    // The call returns to the routine's own entry, where the block hook stops it.
    writeReg(UC_ARM_REG_R0, delay_loop::kProbeCount);
    writeReg(UC_ARM_REG_LR, delay().begin | 1u);
    probing_ = true;
    probeStart_ = instructions_.executed;
    const uc_err err = uc_emu_start(uc_, delay().begin | 1u, ~uint64_t(0), 0, 0);
    probing_ = false;
    delay_loop::ProbeRun run;
    run.clean = err == UC_ERR_OK && stopRequested_ && pendingFault_.empty() && !pendingSupervisorCall_ &&
                !pendingExceptionReturn_ && pc() == delay().begin;
    run.cycles = cycles_ - cycles;
    run.instructions = instructions_.executed - instructions.executed;
    run.r0 = ucReg(UC_ARM_REG_R0);
    run.xpsr = ucReg(UC_ARM_REG_XPSR);
    const bool agrees = delay_loop::runAgrees(run);
    stopRequested_ = false;
    pendingFault_.clear();
    pendingFetchFault_ = false;
    pendingSupervisorCall_ = false;
    pendingExceptionReturn_ = false;
    current_ = nullptr;
    if (!agrees) closedFormRefusal_ = delay_loop::refusalOfRun(delay());
    closedForm_ = agrees;

    cycles_ = cycles;
    delayCycles_ = delayBefore;
    instructions_ = instructions;
    previousBlock_ = previous;
    for (size_t i = 0; i < std::size(saved); ++i) writeReg(saved[i], values[i]);
}

void Machine::onSramWrite(uint32_t address, int size, uint32_t pc)
{
    if (address & uint32_t(size - 1)) onAlignment(address, size, true, pc);
    sram_.onWrite(address, size, pc);
}

void Machine::onAlignment(uint32_t address, int size, bool write, uint32_t pc)
{
    if (!pendingFault_.empty()) return;
    pendingFault_ = std::string("unaligned ") + std::to_string(size) + "-byte " + (write ? "write" : "read") + " at " +
                    protocol::hexAddress(address);
    pendingFaultPc_ = pc;
    stop();
}

bool Machine::mmio(uint32_t address, unsigned size, uint32_t &value, bool write)
{
    const uint32_t pc = accessPc();
    if (halted_) {
        // The rest of the block after a fatal fault: not performed.
        if (!write) value = 0;
        return true;
    }
    if (misaligned_.size != 0) {
        onAlignment(misaligned_.address, misaligned_.size, misaligned_.write, pc);
        misaligned_ = {};
    }
    if (address & (size - 1)) onAlignment(address, static_cast<int>(size), write, pc);
    if (!pendingFault_.empty()) {
        // The core faults before the access: no register sees it, nor one after it in the block.
        if (!write) value = 0;
        return true;
    }
    const uint64_t now = cyclesAt(pc);
    accessCycles_ = now;
    bus_.advanceTo(now);
    bus_.accessBy(pc);
    inAccess_ = true;
    accessPc_ = pc;
    const bool claimed = kSystemControl.contains(address)
                             ? systemControl(address, size, value, write)
                         : write ? bus_.write(address, value, size)
                                 : bus_.read(address, size, value);
    inAccess_ = false;
    if (!claimed) {
        const std::string what = std::string(write ? "write" : "read") + " of " +
                                 protocol::counted(size, "byte", "bytes") + " at " + protocol::hexAddress(address);
        raise(FaultKind::unmodelled, pc,
              sim::unmodelledAccess(what, placeOf(address), "the instruction at " + where(pc)));
        if (!write) value = 0;
        stop();
        return false;
    }
    if (config_.traceAccesses) accesses_.push_back({now, pc, address, value, static_cast<uint8_t>(size), write});
    if (points_.watching()) onWatch(address, size, write, pc);
    if (write && address == pauseWrite_) {
        pauseWrite_ = 0xFFFFFFFFu;
        stop();
    }
    return true;
}

void Machine::enterHardFault(uint32_t pc, const std::string &why)
{
    const std::string cause = why + " by the instruction at " + where(pc);
    enterException(kHardFaultVector, pc, pc, FaultKind::hardFault, "HardFault entry: " + cause, cause);
}

void Machine::chargeThrough(uint32_t at, uint64_t extra)
{
    if (!current_ || at < current_->start || at >= current_->fallThrough()) {
        // Nothing ran at `at` (a fetch that faulted): the block before ran to its end.
        if (current_) settleBlock(at, extra);
        return;
    }
    const bool inDelay = currentIsDelay_;
    settleBefore(at);
    const std::vector<uint8_t> code = readMemory(at, 4);
    const uint16_t first = code.size() >= 2 ? uint16_t(code[0] | code[1] << 8) : 0;
    const uint16_t second = code.size() == 4 ? uint16_t(code[2] | code[3] << 8) : 0;
    const InstructionTiming t = thumbTiming(first, second);
    // An instruction the core faults on by its encoding is issued; an access that faults took its cycles.
    const uint64_t c = (t.faults ? 1 : t.cycles) + extra;
    cycles_ += c;
    if (inDelay) delayCycles_ += c;
    ++instructions_.executed;
    ++instructions_.charged;
    if (config_.observer && !probing_) config_.observer->onCharge({at, at + t.length, 1, c, 0});
}

void Machine::enterException(unsigned vector, uint32_t at, uint32_t returnAddress, FaultKind kind,
                             const std::string &text, const std::string &cause)
{
    raise(kind, at, text);
    eventRegister_ = true;
    // A locked-up core runs nothing more until a reset.
    const auto lockUp = [&](const char *why) {
        raise(FaultKind::hardFault, at, std::string("lockup: ") + why);
        chargeThrough(at, 0);
        halted_ = true;
    };
    const unsigned active = activeException();
    if (active == kHardFaultVector) return lockUp("a fault in the HardFault handler");
    if (active != 0 && vector != kHardFaultVector) {
        // A supervisor call or fault while a handler runs at the same priority escalates to HardFault.
        vector = kHardFaultVector;
        raise(FaultKind::hardFault, at, "HardFault entry: escalated from within a handler");
    }
    if (!exceptionCanBeTaken(vector, returnAddress)) return lockUp("the exception cannot be taken");
    const auto handler = image_->word(vector * 4);
    const uint32_t sp = ucReg(UC_ARM_REG_SP);
    const uint32_t frame = (sp - 32) & ~7u;
    entryCause_ = cause;
    chargeThrough(at, kExceptionEntryCycles);
    // The exception frame the core stacks: r0-r3, r12, lr, return address, xPSR (the T bit set,
    // and bit 9 when the frame was aligned down to 8 bytes).
    const uint32_t padded = (sp - 32) != frame ? kStackPadded : 0;
    const uint32_t words[8] = {ucReg(UC_ARM_REG_R0),  ucReg(UC_ARM_REG_R1),
                               ucReg(UC_ARM_REG_R2),  ucReg(UC_ARM_REG_R3),
                               ucReg(UC_ARM_REG_R12), ucReg(UC_ARM_REG_LR),
                               returnAddress,         ucReg(UC_ARM_REG_XPSR) | kThumbState | padded};
    uc_mem_write(uc_, frame, words, sizeof words);
    for (uint32_t a = frame; a < frame + 32; a += 4) onSramWrite(a, 4, at);
    writeReg(UC_ARM_REG_SP, frame);
    sram_.noteStackPointer(frame);
    writeReg(UC_ARM_REG_LR, active == 0 ? kExcReturnThread : kExcReturnHandler);
    writeReg(UC_ARM_REG_IPSR, vector);
    writeReg(UC_ARM_REG_PC, *handler);
    guards_.handlerLeft();
    current_ = nullptr;
}

bool Machine::exceptionCanBeTaken(unsigned vector, uint32_t returnAddress) const
{
    const auto handler = image_->word(vector * 4);
    const uint32_t sp = ucReg(UC_ARM_REG_SP);
    const uint32_t frame = (sp - 32) & ~7u;
    const bool inHandler = returnAddress - spinHandler().begin < spinHandler().size;
    return handler && (*handler & 1) && frame >= kSram.base && sp <= kSram.base + kSram.size && !inHandler;
}

void Machine::returnFromException()
{
    const uint32_t target = pc() | 1u;  // the EXC_RETURN value branched to
    const unsigned active = activeException();
    const std::string from = where(previousBlock_);
    if (active == 0) {
        fetchFault(target & ~1u);  // in thread mode the value is an address like another
        return;
    }
    const uint32_t frame = ucReg(UC_ARM_REG_SP);
    std::vector<uint8_t> bytes = frame - kSram.base <= kSram.size - 32 ? readMemory(frame, 32) : std::vector<uint8_t>();
    uint32_t words[8] = {};
    for (size_t i = 0; i < bytes.size() / 4 && i < 8; ++i)
        words[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
                   uint32_t(bytes[4 * i + 3]) << 24;
    const bool toThread = (words[7] & kIpsrMask) == 0;
    const bool valid = bytes.size() == 32 && target == (toThread ? kExcReturnThread : kExcReturnHandler);
    if (!valid) {
        const std::string why =
            "exception return with " + protocol::hexAddress(target) +
            (bytes.size() == 32 ? ", which does not return to the stacked mode" : ", its frame not in SRAM") +
            " in the block at " + from;
        pendingFault_ = why;
        pendingFaultPc_ = target & ~1u;
        pendingFetchFault_ = true;
        return;
    }
    settleBlock(target, kExceptionReturnCycles);
    const int restored[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    for (size_t i = 0; i < std::size(restored); ++i) writeReg(restored[i], words[i]);
    writeReg(UC_ARM_REG_XPSR, words[7] & ~kStackPadded);
    writeReg(UC_ARM_REG_SP, frame + 32 + ((words[7] & kStackPadded) ? 4 : 0));
    writeReg(UC_ARM_REG_PC, words[6] | 1u);
    guards_.handlerLeft();
    current_ = nullptr;
}

void Machine::fetchFault(uint32_t address)
{
    // The core fetches from flash and SRAM alone: elsewhere nothing answers, or the region is
    // execute-never. The block that jumped there ran; the fault is the fetch's.
    if (!pendingFault_.empty()) return;
    const bool executeNever = partDecodes(address) || address >= 0xE0000000u;
    pendingFault_ = "bus error: instruction fetch at " + protocol::hexAddress(address) +
                    (executeNever ? " (an execute-never region)" : " (nothing of the part there)") +
                    ", jumped to from the block at " + where(previousBlock_);
    pendingFaultPc_ = address;
    pendingFetchFault_ = true;
}

unsigned Machine::activeException() const { return ucReg(UC_ARM_REG_XPSR) & kIpsrMask; }

void Machine::unmappedAccess(uint32_t address, uint32_t pc, const std::string &what)
{
    if (partDecodes(address)) {
        raise(FaultKind::unmodelled, pc,
              sim::unmodelledAccess(what, placeOf(address), "the instruction at " + where(pc)));
        return;
    }
    if (!pendingFault_.empty()) return;
    pendingFault_ = "bus error: " + what + " (nothing of the part there)";
    pendingFaultPc_ = pc;
}

std::optional<uint32_t> Machine::systemControlWord(uint32_t address) const
{
    // The System Control Space as the core holds it: SysTick and the NVIC stay at reset (this
    // board uses neither), and ICSR's VECTACTIVE shows the exception the core is in.
    struct Word {
        uint32_t address, value;
    };
    static const Word kWords[] = {
        {0xE000E010u, 0x00000004u},  // SYST_CSR: stopped, on the processor clock (no reference clock)
        {0xE000E014u, 0},            // SYST_RVR
        {0xE000E018u, 0},            // SYST_CVR
        {0xE000E01Cu, 0xC0000000u},  // SYST_CALIB: no reference clock, no exact 10 ms count
        {0xE000E100u, 0},            // NVIC_ISER
        {0xE000E180u, 0},            // NVIC_ICER
        {0xE000E200u, 0},            // NVIC_ISPR
        {0xE000E280u, 0},            // NVIC_ICPR
        {0xE000E400u, 0}, {0xE000E404u, 0}, {0xE000E408u, 0}, {0xE000E40Cu, 0},  // NVIC_IPR0-7
        {0xE000E410u, 0}, {0xE000E414u, 0}, {0xE000E418u, 0}, {0xE000E41Cu, 0},
        {0xE000ED00u, kCortexM0PlusCpuid},  // CPUID
        {0xE000ED08u, 0},                   // VTOR: the vector table at 0
        {0xE000ED0Cu, 0xFA050000u},         // AIRCR: VECTKEYSTAT, little-endian
        {0xE000ED10u, 0},                   // SCR
        {0xE000ED14u, 0x00000208u},         // CCR: STKALIGN and UNALIGN_TRP, fixed on this core
        {0xE000ED1Cu, 0},                   // SHPR2
        {0xE000ED20u, 0},                   // SHPR3
        {0xE000ED24u, 0},                   // SHCSR
    };
    constexpr uint32_t kIcsr = 0xE000ED04u;
    if (address == kIcsr) return activeException();
    for (const Word &w : kWords)
        if (w.address == address) return w.value;
    return std::nullopt;
}

bool Machine::systemControl(uint32_t address, unsigned size, uint32_t &value, bool write)
{
    // The registers read as words; the model takes no write (the firmware makes none).
    const auto word = write ? std::nullopt : systemControlWord(address & ~3u);
    if (!word) return false;
    const uint32_t lanes = size >= 4 ? ~0u : (1u << (8 * size)) - 1;
    value = (*word >> (8 * (address & 3u))) & lanes;
    return true;
}

std::string Machine::placeOf(uint32_t address) const
{
    char offset[16];
    for (const Window &w : config_.windows) {
        if (address - w.base >= w.size) continue;
        std::snprintf(offset, sizeof offset, "+0x%x", address - w.base);
        return std::string(w.name) + offset;
    }
    if (kSystemControl.contains(address)) return kSystemControl.name;
    if (address >= kPrivatePeripheralBus.base) return kPrivatePeripheralBus.name;
    return kPartPeripherals.name;
}

void Machine::startAtReset()
{
    if (started_) return;
    started_ = true;
    if (config_.observer) config_.observer->onReset();
    const auto sp = image_->word(0);
    const auto entry = image_->word(4);
    if (!sp || !entry) {
        raise(FaultKind::engine, 0, "the image has no vector table at address 0");
        return;
    }
    const uint32_t stackTop = *sp & ~3u;  // the core ignores the two low bits
    writeReg(UC_ARM_REG_SP, stackTop);
    writeReg(UC_ARM_REG_MSP, stackTop);
    sram_.noteStackPointer(stackTop);
    if (!(*entry & 1)) {
        raise(FaultKind::hardFault, *entry,
              "HardFault entry: the reset vector " + protocol::hexAddress(*entry) + " lacks the Thumb bit");
        return;
    }
    writeReg(UC_ARM_REG_PC, *entry);
}

void Machine::run(uint64_t maxCycles, uint64_t until)
{
    runLimit_ = maxCycles ? cycles_ + maxCycles : 0;
    runEngine(until, false);
    runLimit_ = 0;
    if (debugStop_.kind != DebugStop::Kind::none || halted_) endRangeStep();  // any stop ends a range step
}

void Machine::step()
{
    // The hook covers the instruction at the PC and the one after it; a branch ends the block,
    // where the block hook stops the step instead.
    if (!started_) startAtReset();  // the first step is the reset vector's instruction
    const uint64_t at = pc();  // wide: a debugger may have put the PC at the top of the address space
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(Hooks::stepCode), this, at, at + 4),
          "step hook");
    retranslate(at, at + 6);
    stepInstructions_ = 0;
    stepping_ = true;
    runEngine(kNoAddress, true);
    stepping_ = false;
    if (stepInstructions_ > 1) settleBefore(pc());  // stopped before the next instruction, as a breakpoint does
    uc_hook_del(uc_, hook);
    retranslate(at, at + 6);  // the step's hook out of the code again
}

void Machine::retranslate(uint64_t begin, uint64_t end)
{
    // The engine binds code hooks when it translates a block: a block already translated would
    // not see a hook added or removed since. Flushing every block costs the engine about 0.4 s.
    check(uc_ctl_remove_cache(uc_, begin, end), "drop translated code");
}

uint16_t Machine::hintThatEndedTheRun(bool calledInvalid, uint64_t until) const
{
    const uint32_t next = pc();
    // A stop asked for inside the block comes after it: the hint ran all the same.
    if (!pendingFault_.empty() || pendingSupervisorCall_ || pendingExceptionReturn_ || next == until) return 0;
    if (!current_ || current_->fallThrough() != next) return 0;
    const std::vector<uint8_t> block = readMemory(current_->start, current_->size);
    if (block.size() != current_->size) return 0;
    // The block's last instruction, walked to from its start (a 32-bit one may end in any halfword).
    size_t at = 0;
    while (at + 2 < block.size()) {
        const uint16_t second = at + 4 <= block.size() ? uint16_t(block[at + 2] | block[at + 3] << 8) : 0;
        at += thumbTiming(uint16_t(block[at] | block[at + 1] << 8), second).length;
    }
    if (at + 2 != block.size()) return 0;
    const uint16_t last = uint16_t(block[at] | block[at + 1] << 8);
    if (calledInvalid && (last == kYield || last == kWaitForEvent)) return last;
    if (!calledInvalid && last == kWaitForInterrupt) return last;
    return 0;
}

bool Machine::afterHint(uint16_t hint, uint32_t address)
{
    settleBlock(address + 2);  // the block ran, the hint with it
    if (hint == kYield) return true;
    if (hint == kWaitForEvent && eventRegister_) {
        eventRegister_ = false;
        return true;
    }
    // No interrupt is enabled and no event source wired on this board: the core never wakes.
    raise(FaultKind::asleep, address,
          std::string(hint == kWaitForEvent ? "WFE with no event pending" : "WFI") + " at " + where(address) +
              ": the core sleeps, and nothing on this board can wake it (it uses no interrupts)");
    return false;
}

void Machine::runEngine(uint64_t until, bool stepping)
{
    if (!started_) {
        startAtReset();
        if (!faults_.empty()) return;
    }
    if (halted_) return;
    debugStop_ = {};
    resumeAt_ = pc();
    for (;;) {
        stopRequested_ = false;
        blockStop_ = kNoBlock;
        const uint32_t start = pc();
        const uc_err err = uc_emu_start(uc_, start | 1u, until == kNoAddress ? ~uint64_t(0) : until, 0, 0);
        if (blockStop_ != kNoBlock) {
            // Stopped before the block ran: the engine's program counter may still be at the
            // block before (it is whenever an instruction hook exists).
            writeReg(UC_ARM_REG_PC, blockStop_ | 1u);
            blockStop_ = kNoBlock;
        } else if (debugStop_.kind == DebugStop::Kind::breakpoint || debugStop_.kind == DebugStop::Kind::rangeLeft) {
            settleBefore(pc());
        } else if (debugStop_.kind == DebugStop::Kind::watchpoint || resumeAfterAccess_) {
            writeReg(UC_ARM_REG_PC, watchResume_ | 1u);
            settleBefore(watchResume_);
        }
        resumeAfterAccess_ = false;
        resumeAt_ = 0xFFFFFFFFu;
        if (const uint16_t hint = hintThatEndedTheRun(err == UC_ERR_INSN_INVALID, until)) {
            const bool awake = afterHint(hint, pc() - 2);
            if (!awake || stepping || stopRequested_) return;
            continue;
        }
        if (pendingSupervisorCall_) {
            pendingSupervisorCall_ = false;
            constexpr unsigned kSvcVector = 11;
            const std::string cause = "supervisor call before " + where(pendingFaultPc_);
            enterException(kSvcVector, pendingFaultPc_ - 2, pendingFaultPc_, FaultKind::exception,
                           "SVCall entry: " + cause, cause);
            if (halted_ || stepping) return;
            continue;
        }
        if (pendingExceptionReturn_) {
            pendingExceptionReturn_ = false;
            returnFromException();
            if (pendingFault_.empty()) {  // otherwise the return faulted, which is taken below
                if (stepping) return;
                continue;
            }
        }
        if (!pendingFault_.empty() || err == UC_ERR_INSN_INVALID || err == UC_ERR_EXCEPTION) {
            const std::string why = !pendingFault_.empty()       ? pendingFault_
                                    : err == UC_ERR_INSN_INVALID ? "undefined instruction"
                                                                 : "unhandled exception";
            const uint32_t at = !pendingFault_.empty() ? pendingFaultPc_ : pc();
            const bool fetch = pendingFetchFault_;
            pendingFault_.clear();
            pendingFetchFault_ = false;
            if (fetch) {
                enterException(kHardFaultVector, at, at, FaultKind::hardFault, "HardFault entry: " + why, why);
            } else {
                enterHardFault(at, why);
            }
            if (halted_ || stepping) return;
            continue;
        }
        if (err != UC_ERR_OK && !stopRequested_) {
            raise(FaultKind::engine, pc(),
                  std::string("the engine stopped: ") + uc_strerror(err) + " at " + where(pc()));
        }
        return;
    }
}

// Every field of the core loop that changes as the core runs: the clock and counts, the delay's
// bookkeeping and closed form, stops asked for, faults and the exception under way, the event
// register, a step or a seek under way and the last stop. The SRAM watch's marks and the guards'
// counts are saved apart, by their owners. Not the wiring (the image's facts with it, replaced only
// where a history begins again), the debugger's points and range step, the guards' hold, nor
// caches (current_ is saved apart).
template <class Self>
auto Machine::runFields(Self &m)
{
    return std::tie(m.cycles_, m.accessCycles_, m.delayCycles_, m.instructions_, m.runLimit_, m.stopCycle_,
                    m.currentIsDelay_, m.accessIndex_, m.previousBlock_, m.closedForm_, m.probing_, m.probeStart_,
                    m.closedFormRefusal_, m.started_, m.stopRequested_, m.halted_, m.pauseWrite_, m.faults_,
                    m.pendingFault_, m.misaligned_, m.eventRegister_, m.pendingFaultPc_, m.pendingSupervisorCall_,
                    m.pendingExceptionReturn_, m.pendingFetchFault_, m.entryCause_, m.accesses_, m.delayCalls_,
                    m.debugStop_, m.resumeAt_, m.watchResume_, m.stepInstructions_, m.stepping_, m.blockStop_, m.seek_);
}

namespace {

template <class... T>
std::tuple<T...> copied(std::tuple<const T &...> tied)
{
    return tied;
}

struct ContextFree {
    void operator()(uc_context *context) const { uc_context_free(context); }
};

}  // namespace

struct Machine::State {
    uint64_t machine = 0;
    std::unique_ptr<uc_context, ContextFree> registers;  // the engine's CPU context
    size_t registerBytes = 0;
    std::vector<uint8_t> sram;
    std::shared_ptr<const std::vector<uint8_t>> flash;
    decltype(copied(runFields(std::declval<const Machine &>()))) run;
    SramWatch::Marks sramWatch;  // the SRAM watch's marks
    Guards::Counts guards;
    std::optional<BlockTiming> current;  // the block under way, charged when the run goes on

    size_t bytes() const;
};

namespace {

// What a copy holds beyond its own size.
size_t heldBytes(const std::string &s) { return s.capacity(); }
size_t heldBytes(const Fault &f) { return heldBytes(f.text); }
template <class T>
size_t heldBytes(const T &)
{
    return 0;
}
template <class T>
size_t heldBytes(const std::vector<T> &v)
{
    size_t n = v.capacity() * sizeof(T);
    for (const T &e : v) n += heldBytes(e);
    return n;
}
size_t heldBytes(const DelayCalls &c) { return heldBytes(c.calls()); }

}  // namespace

size_t Machine::State::bytes() const
{
    size_t n = sizeof *this + registerBytes + sram.capacity() + heldBytes(sramWatch.written);
    n += std::apply([](const auto &...field) { return (heldBytes(field) + ... + size_t(0)); }, run);
    if (current) n += heldBytes(current->cyclesBefore) + heldBytes(current->accessAt);
    return n;
}

size_t Machine::bytes(const State &state) { return state.bytes(); }

std::shared_ptr<const Machine::State> Machine::save()
{
    auto state = std::make_shared<State>();
    state->machine = id_;
    uc_context *context = nullptr;
    check(uc_context_alloc(uc_, &context), "allocate a CPU context");
    state->registers.reset(context);
    check(uc_context_save(uc_, context), "save the CPU context");
    state->registerBytes = uc_context_size(uc_);
    state->sram = readMemory(kSram.base, kSram.size);
    if (!flashCopy_) flashCopy_ = std::make_shared<const std::vector<uint8_t>>(readMemory(kFlash.base, kFlash.size));
    state->flash = flashCopy_;
    state->run = runFields(std::as_const(*this));
    state->sramWatch = sram_.marks();
    state->guards = guards_.counts();
    if (current_) state->current = *current_;
    return state;
}

void Machine::restore(const State &state)
{
    if (state.machine != id_) throw std::logic_error("a saved state of another machine restored");
    check(uc_context_restore(uc_, state.registers.get()), "restore the CPU context");
    if (readMemory(kSram.base, kSram.size) != state.sram) {
        check(uc_mem_write(uc_, kSram.base, state.sram.data(), state.sram.size()), "restore SRAM");
        retranslate(kSram.base, kSram.end());  // code the engine translated from SRAM may be gone
    }
    if (state.flash != flashCopy_) {
        check(uc_mem_write(uc_, kFlash.base, state.flash->data(), state.flash->size()), "restore flash");
        for (auto &slot : flashBlocks_) slot.reset();
        retranslate(kFlash.base, kFlash.end());
        flashCopy_ = state.flash;
    }
    runFields(*this) = state.run;
    sram_.restore(state.sramWatch);
    guards_.restore(state.guards);
    current_ = nullptr;
    if (state.current) {
        rewrittenCurrent_ = std::make_unique<BlockTiming>(*state.current);
        current_ = rewrittenCurrent_.get();
    }
}

}  // namespace emu
