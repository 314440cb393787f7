#include "emu/machine.h"
#include "protocol/counted.h"
#include "protocol/hex.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <stdexcept>

namespace emu {

namespace {

constexpr uint32_t kExcReturnThread = 0xFFFFFFF9u;  // back to thread mode on the main stack
constexpr uint32_t kHardFaultVector = 3;
constexpr uint32_t kBranchToSelf = 0xE7FE;  // "b ."

void check(uc_err err, const char *what)
{
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("emulation engine: ") + what + ": " + uc_strerror(err));
}

constexpr uint32_t kFlagsMask = 0xF0000000u;  // N, Z, C, V in the xPSR
constexpr uint32_t kFlagN = 0x80000000u;
// The loop's halfwords: subs r0, #2; subs r0, #4; nop; bcs .-4; bx lr. The assembler writes the
// NOP as MOV r8, r8 for this core; the hint form costs the same cycle.
constexpr uint16_t kDelayLoop[] = {0x3802, 0x3804, 0x46C0, 0xD2FC, 0x4770};
constexpr size_t kNopAt = 2;
constexpr uint32_t kLoopBody = 3;  // instructions of one pass: SUBS, NOP, BCS
constexpr uint16_t kNopHint = 0xBF00;
// Counts from here to 3 more make one pass of the loop.
constexpr uint32_t kLastPassBase = 2;
// The loop's passes, by offset from the routine's entry: SUBS #4, NOP, BCS.
constexpr uint32_t kLoopHead = 2;
constexpr uint32_t kLoopEnd = 8;
// The count of the short run that checks the closed form: several passes and a remainder.
constexpr uint32_t kProbeCount = 1001;

}  // namespace

DelayLoopEffect delayLoopEffect(uint32_t count)
{
    const uint32_t afterFirst = count - 2u;  // wraps below 2, as the SUBS does
    const uint64_t passes = afterFirst / 4 + 1;
    DelayLoopEffect e;
    e.cycles = 4 * passes + 2;        // SUBS; per pass SUBS, NOP, taken BCS; the last BCS falls through; BX
    e.instructions = 3 * passes + 2;  // SUBS, three per pass, BX
    e.r0 = static_cast<uint32_t>(afterFirst - 4 * passes);
    return e;
}

bool isKnownDelayLoop(const std::vector<uint8_t> &code)
{
    if (code.size() != 2 * std::size(kDelayLoop)) return false;
    for (size_t i = 0; i < std::size(kDelayLoop); ++i) {
        const uint16_t h = static_cast<uint16_t>(code[2 * i] | code[2 * i + 1] << 8);
        if (h != kDelayLoop[i] && !(i == kNopAt && h == kNopHint)) return false;
    }
    return true;
}

std::optional<uint32_t> findDelayLoop(const Image &image)
{
    const size_t length = 2 * std::size(kDelayLoop);
    for (const LoadSegment &seg : image.segments()) {
        for (size_t at = seg.address & 1u; at + length <= seg.bytes.size(); at += 2) {
            const auto from = seg.bytes.begin() + static_cast<long>(at);
            if (isKnownDelayLoop(std::vector<uint8_t>(from, from + static_cast<long>(length))))
                return seg.address + static_cast<uint32_t>(at);
        }
    }
    return std::nullopt;
}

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
        if (!m->watchpoints_.empty()) m->onWatch(static_cast<uint32_t>(address), static_cast<unsigned>(size), true, pc);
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
        if (!m->watchpoints_.empty())
            m->onWatch(static_cast<uint32_t>(address), static_cast<unsigned>(size), false, pc);
    }

    static bool invalid(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user)
    {
        auto *m = static_cast<Machine *>(user);
        const uint32_t pc = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT ? m->pc() : m->accessPc();
        std::string what;
        switch (type) {
        case UC_MEM_READ_UNMAPPED:
            what = "read of " + protocol::counted(size, "byte", "bytes") + " at " + protocol::hexAddress(address) +
                   " (unmapped)";
            break;
        case UC_MEM_WRITE_UNMAPPED:
            what = "write of " + protocol::counted(size, "byte", "bytes") + " at " + protocol::hexAddress(address) +
                   " (unmapped)";
            break;
        case UC_MEM_FETCH_UNMAPPED:
            what = "instruction fetch at " + protocol::hexAddress(address) + " (unmapped)";
            break;
        case UC_MEM_WRITE_PROT:
            what = "write of " + protocol::counted(size, "byte", "bytes") + " at " + protocol::hexAddress(address) +
                   " (flash is read-only)";
            break;
        case UC_MEM_FETCH_PROT:
            what = "instruction fetch at " + protocol::hexAddress(address) + " (not executable)";
            break;
        default: what = "access at " + protocol::hexAddress(address); break;
        }
        if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
            // The program counter is the bad address; the block that jumped there says more.
            m->raise(FaultKind::badAccess, static_cast<uint32_t>(address),
                     what + ", jumped to from the block at " + m->where(m->previousBlock_));
        } else {
            m->raise(FaultKind::badAccess, pc, what + " by the instruction at " + m->where(pc));
        }
        m->stop();
        return false;
    }

    static void interrupt(uc_engine *, uint32_t number, void *user)
    {
        auto *m = static_cast<Machine *>(user);
        constexpr uint32_t kSupervisorCall = 2;  // the engine's number for SVC
        if (number == kSupervisorCall) {
            m->pendingSupervisorCall_ = true;
            m->pendingFaultPc_ = m->pc();  // already past the SVC: the return address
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
    : image_(&image), bus_(bus), config_(std::move(config))
{
    // The image must fit before the engine exists, which a throw would otherwise leave open.
    for (const auto &seg : image_->segments()) {
        if (seg.address < kFlashBase || seg.address - kFlashBase > kFlashSize ||
            seg.bytes.size() > kFlashBase + kFlashSize - seg.address)
            throw ImageError(image_->path() + ": a load segment at " + protocol::hexAddress(seg.address) + " (" +
                             std::to_string(seg.bytes.size()) + " bytes) lies outside the 16 KB flash");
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

    check(uc_mem_map(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC), "map flash");
    check(uc_mem_map(uc_, kSramBase, kSramSize, UC_PROT_ALL), "map SRAM");
    for (const auto &seg : image_->segments())
        check(uc_mem_write(uc_, seg.address, seg.bytes.data(), seg.bytes.size()), "load flash");
    const std::vector<uint8_t> fill(kSramSize, kSramPowerUpFill);
    check(uc_mem_write(uc_, kSramBase, fill.data(), fill.size()), "fill SRAM");
    written_.assign(kSramSize, 0);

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

    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(Hooks::block), this, 1, 0), "block hook");
    // Every data access is hooked (flash, SRAM, the windows): counting them within a block tells
    // which instruction made each, since the engine's program counter stays at the block start.
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(Hooks::sramWrite), this, kSramBase,
                      kSramBase + kSramSize - 1),
          "SRAM write hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ, reinterpret_cast<void *>(Hooks::memoryRead), this, kFlashBase,
                      kFlashBase + kFlashSize - 1),
          "flash read hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ, reinterpret_cast<void *>(Hooks::memoryRead), this, kSramBase,
                      kSramBase + kSramSize - 1),
          "SRAM read hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void *>(Hooks::invalid),
                      this, 1, 0),
          "invalid access hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(Hooks::interrupt), this, 1, 0),
          "interrupt hook");

    learnImage();
    flashBlocks_.resize(kFlashSize / 2);
    if (config_.timing == Timing::exact) checkClosedForm();
}

// What the run needs to know of the image: where its delay routine, its fault handler, its
// statics and its stack reserve are.
void Machine::learnImage()
{
    delayBegin_ = delayEnd_ = 0;
    delayFound_ = DelayFound::none;
    defaultHandler_ = 0xFFFFFFF0u;
    defaultHandlerSize_ = 0;
    // The delay routine by its symbol, else by its code (a stripped ELF, a HEX or BIN file).
    if (const Symbol *s = image_->symbol("DL_Common_delayCycles")) {
        delayBegin_ = s->address;
        delayEnd_ = s->address + std::max<uint32_t>(s->size, 2);
        delayFound_ = DelayFound::bySymbol;
    } else if (auto at = findDelayLoop(*image_)) {
        delayBegin_ = *at;
        delayEnd_ = *at + static_cast<uint32_t>(2 * std::size(kDelayLoop));
        delayFound_ = DelayFound::byCode;
    }
    if (const Symbol *s = image_->symbol("Default_Handler")) {
        defaultHandler_ = s->address;
        defaultHandlerSize_ = std::max<uint32_t>(s->size, 2);
    } else if (auto vector = image_->word(kHardFaultVector * 4)) {
        // Without symbols: the HardFault handler, when it is a branch to itself.
        const uint32_t handler = *vector & ~1u;
        if (auto code = image_->word(handler & ~3u)) {
            const uint32_t halfword = (handler & 2u) ? *code >> 16 : *code & 0xFFFFu;
            if (halfword == kBranchToSelf) {
                defaultHandler_ = handler;
                defaultHandlerSize_ = 2;
            }
        }
    }
    // Statics: whichever of the linker's bounds the image carries; the stack reserve from its limit.
    uint32_t begin = kSramBase + kSramSize, end = kSramBase;
    for (const char *name : {"__statics_start", "__data_start", "__bss_start"})
        if (auto a = image_->address(name)) begin = std::min(begin, *a);
    for (const char *name : {"__statics_end", "__data_end", "__bss_end"})
        if (auto a = image_->address(name)) end = std::max(end, *a);
    const auto stackLimit = image_->address("__stack_limit");
    if (begin <= end && stackLimit) {
        setSramRegions(begin, end, *stackLimit);
    } else {
        setSramRegions(kSramBase, kSramBase, kSramBase);  // no layout known: all of SRAM counts
        layoutKnown_ = false;
    }
}

void Machine::useImage(const Image &image)
{
    image_ = &image;
    learnImage();
    closedForm_ = false;
    closedFormRefusal_.clear();
    if (config_.timing == Timing::exact) checkClosedForm();
}

Machine::~Machine()
{
    if (uc_) uc_close(uc_);
}

uint32_t Machine::sramBytesWritten() const
{
    uint32_t n = 0;
    for (uint8_t w : written_) n += w;
    return n;
}

bool Machine::sramWritten(uint32_t address) const
{
    return address - kSramBase < kSramSize && written_[address - kSramBase];
}

void Machine::setSramRegions(uint32_t staticsBegin, uint32_t staticsEnd, uint32_t stackLimit)
{
    staticsBegin_ = staticsBegin;
    staticsEnd_ = staticsEnd;
    stackLimit_ = stackLimit;
    layoutKnown_ = true;
}

uint32_t Machine::pc() const
{
    uint32_t v = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &v);
    return v;
}

uint32_t Machine::reg(int ucRegister) const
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
    if (address >= kFlashBase && address + size <= kFlashBase + kFlashSize) {
        auto &slot = flashBlocks_[(address - kFlashBase) / 2];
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

void Machine::settleBlock(uint32_t next)
{
    if (!current_) return;
    uint64_t c = current_->cycles;
    if (current_->endsInConditionalBranch && next != current_->fallThrough()) c += 1;  // taken
    cycles_ += c;
    if (currentIsDelay_) delayCycles_ += c;
    instructions_.executed += current_->instructions;
    instructions_.charged += current_->instructions;
    if (current_->sendsEvent) eventRegister_ = true;
    if (config_.observer && !probing_)
        config_.observer->onCharge({current_->start, current_->fallThrough(), 1, c, c > current_->cycles ? 1u : 0u});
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
        if (address == delayBegin_ && instructions_.executed != probeStart_) {
            stop();
            return;
        }
        current_ = &blockAt(address, size);
        currentIsDelay_ = true;
        accessIndex_ = 0;
        return;
    }
    if (rangeStepping() && (address < rangeBegin_ || address >= rangeEnd_)) {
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
    const uint32_t previous = previousBlock_;
    previousBlock_ = address;
    const uint32_t sp = reg(UC_ARM_REG_SP);

    if (address - defaultHandler_ < defaultHandlerSize_) {
        if (++handlerBlocks_ >= 2) {
            raise(FaultKind::handlerSpin, address,
                  "the CPU spins in Default_Handler at " + where(address) + ", entered from " + where(previous));
            stop();
            return;
        }
    }

    // A breakpoint at the delay routine's entry halts before the call is taken in: the call's
    // bookkeeping and its closed form wait for the resume, so the debugger sees the caller's count.
    const bool haltsAtDelayEntry = address == delayBegin_ && address != resumeAt_ && breakpointAt(address);
    if (haltsAtDelayEntry) {
        current_ = &blockAt(address, size);
        currentIsDelay_ = true;
        accessIndex_ = 0;
        return;
    }

    if (address == tracedReturn_) {
        tracedReturn_ = 0xFFFFFFFFu;
        delayCalls_.back().cycles = cycles_ - delayCalls_.back().entry;
    }
    if (config_.traceAccesses && address == delayBegin_ && delayEnd_ != 0) {
        delayCalls_.push_back({cycles_, reg(UC_ARM_REG_R0), 0});
        if (closedForm_) delayCalls_.back().cycles = delayLoopEffect(delayCalls_.back().requested).cycles;
        else tracedReturn_ = reg(UC_ARM_REG_LR) & ~1u;
    }
    if (address == delayReturn_) {
        delayReturn_ = 0xFFFFFFFFu;
        blockStop_ = address;
        stop();
        return;
    }
    if (address == delayBegin_ && delayEnd_ != 0 && stopAfterDelay_) {
        stopAfterDelay_ = false;
        delayReturn_ = reg(UC_ARM_REG_LR) & ~1u;
    }

    if (config_.observer) config_.observer->onBlock(address, sp);
    if (closedForm_ && (address == delayBegin_ || address == delayBegin_ + kLoopHead) && delayPassesMaySkip())
        enterDelayByClosedForm(address != delayBegin_);
    current_ = &blockAt(address, size);
    currentIsDelay_ = address >= delayBegin_ && address < delayEnd_;
    accessIndex_ = 0;

    if (sp < lowestSp_) lowestSp_ = sp;

    if (config_.watchdogCycles != 0 && cycles_ - lastProgress_ > config_.watchdogCycles) {
        raise(FaultKind::watchdog, address,
              "no distance line for " + sim::groupedDigits(cycles_ - lastProgress_) + " cycles; the CPU is at " +
                  where(address));
        stop();
        return;
    }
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
    if (probing_) return;  // the check of the closed form runs the loop under the debugger's points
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
    if (probing_ || stopRequested_ || !rangeStepping() || address != rangeEnd_) return;
    debugStop_ = {DebugStop::Kind::rangeLeft, address, WatchKind::write};
    stop();
}

void Machine::stepInRange(uint32_t begin, uint32_t end)
{
    endRangeStep();
    if (end <= begin) return;
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(Hooks::rangeEnd), this, end, end),
          "range step hook");
    rangeHook_ = hook;
    rangeBegin_ = begin;
    rangeEnd_ = end;
    retranslate(end, uint64_t(end) + 2);
}

void Machine::endRangeStep()
{
    if (!rangeStepping()) return;
    uc_hook_del(uc_, rangeHook_);
    retranslate(rangeEnd_, uint64_t(rangeEnd_) + 2);
    rangeBegin_ = rangeEnd_ = 0;
}

void Machine::onWatch(uint32_t address, unsigned size, bool write, uint32_t pc)
{
    if (debugStop_.kind != DebugStop::Kind::none) return;
    for (const Watchpoint &w : watchpoints_) {
        const bool kindMatches = w.kind == WatchKind::access || (w.kind == WatchKind::write) == write;
        if (kindMatches && address < w.address + w.length && w.address < address + size) {
            debugStop_ = {DebugStop::Kind::watchpoint, w.address, w.kind};
            // The engine stops once this instruction is done, its program counter still at the
            // block's start: the run resumes after the instruction.
            const std::vector<uint8_t> code = readMemory(pc, 4);
            const uint16_t first = code.size() == 4 ? uint16_t(code[0] | code[1] << 8) : 0;
            const uint16_t second = code.size() == 4 ? uint16_t(code[2] | code[3] << 8) : 0;
            watchResume_ = pc + thumbTiming(first, second).length;
            stop();
            return;
        }
    }
}

void Machine::addBreakpoint(uint32_t address)
{
    for (const Breakpoint &b : breakpoints_)
        if (b.address == address) return;
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(Hooks::code), this, address, address),
          "breakpoint hook");
    breakpoints_.push_back({address, hook});
    retranslate(address, uint64_t(address) + 2);
}

void Machine::removeBreakpoint(uint32_t address)
{
    for (auto it = breakpoints_.begin(); it != breakpoints_.end(); ++it) {
        if (it->address != address) continue;
        uc_hook_del(uc_, it->hook);
        breakpoints_.erase(it);
        retranslate(address, uint64_t(address) + 2);
        return;
    }
}

void Machine::addWatchpoint(uint32_t address, uint32_t length, WatchKind kind)
{
    watchpoints_.push_back({address, length, kind});
}

void Machine::removeWatchpoint(uint32_t address, uint32_t length, WatchKind kind)
{
    for (auto it = watchpoints_.begin(); it != watchpoints_.end(); ++it) {
        if (it->address == address && it->length == length && it->kind == kind) {
            watchpoints_.erase(it);
            return;
        }
    }
}

void Machine::setReg(int ucRegister, uint32_t value)
{
    writeReg(ucRegister, ucRegister == UC_ARM_REG_PC ? value | 1u : value);  // the core runs Thumb only
}

bool Machine::writeMemory(uint32_t address, const std::vector<uint8_t> &bytes)
{
    const uint64_t end = uint64_t(address) + bytes.size();
    const bool inFlash = end <= kFlashBase + kFlashSize;
    const bool inSram = address >= kSramBase && end <= kSramBase + kSramSize;
    if (!inFlash && !inSram) return false;
    if (bytes.empty()) return true;
    if (uc_mem_write(uc_, address, bytes.data(), bytes.size()) != UC_ERR_OK) return false;
    if (inFlash) {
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
    const uint32_t count = reg(UC_ARM_REG_R0) + (atLoopHead ? 2u : 0u);
    const uint32_t lastPass = kLastPassBase + ((count - 2u) & 3u);
    const DelayLoopEffect whole = delayLoopEffect(count), last = delayLoopEffect(lastPass);
    writeReg(UC_ARM_REG_R0, lastPass - (atLoopHead ? 2u : 0u));
    cycles_ += whole.cycles - last.cycles;
    delayCycles_ += whole.cycles - last.cycles;
    instructions_.charged += whole.instructions - last.instructions;
    if (config_.observer) {
        // The passes skipped: the loop's body, from its second instruction to the taken branch.
        const uint64_t passes = (whole.instructions - last.instructions) / kLoopBody;
        config_.observer->onCharge(
            {delayBegin_ + 2, delayBegin_ + 2 * (1 + kLoopBody), passes, whole.cycles - last.cycles, passes, false});
    }
}

bool Machine::breakpointAt(uint32_t address) const
{
    for (const Breakpoint &b : breakpoints_)
        if (b.address == address) return true;
    return false;
}

bool Machine::delayPassesMaySkip() const
{
    // A step runs the loop's own instructions; a breakpoint inside the loop is met on every pass;
    // a range step may stop among the passes unless its range holds them all.
    if (stepping_) return false;
    if (rangeStepping() && (rangeBegin_ > delayBegin_ + kLoopHead || rangeEnd_ < delayBegin_ + kLoopEnd)) return false;
    for (const Breakpoint &b : breakpoints_)
        if (b.address >= delayBegin_ + kLoopHead && b.address < delayBegin_ + kLoopEnd) return false;
    return true;
}

// Runs the image's delay routine once, instruction by instruction, from a state saved and put
// back around it, and takes the closed form only if the run agrees with it in everything.
void Machine::checkClosedForm()
{
    if (delayEnd_ == 0) {
        closedFormRefusal_ = "the image has no DL_Common_delayCycles";
        return;
    }
    if (!isKnownDelayLoop(readMemory(delayBegin_, delayEnd_ - delayBegin_))) {
        closedFormRefusal_ = "DL_Common_delayCycles is not the known 4-cycle loop";
        return;
    }
    const int saved[] = {UC_ARM_REG_R0, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};
    uint32_t values[std::size(saved)];
    for (size_t i = 0; i < std::size(saved); ++i) values[i] = reg(saved[i]);
    const uint64_t cycles = cycles_, delay = delayCycles_;
    const InstructionCounts instructions = instructions_;
    const uint32_t previous = previousBlock_;

    // The call returns to the routine's own entry, where the block hook stops it.
    writeReg(UC_ARM_REG_R0, kProbeCount);
    writeReg(UC_ARM_REG_LR, delayBegin_ | 1u);
    probing_ = true;
    probeStart_ = instructions_.executed;
    const uc_err err = uc_emu_start(uc_, delayBegin_ | 1u, ~uint64_t(0), 0, 0);
    probing_ = false;
    const DelayLoopEffect e = delayLoopEffect(kProbeCount);
    const bool agrees = err == UC_ERR_OK && stopRequested_ && pendingFault_.empty() && !pendingSupervisorCall_ &&
                        pc() == delayBegin_ && cycles_ - cycles == e.cycles &&
                        instructions_.executed - instructions.executed == e.instructions &&
                        reg(UC_ARM_REG_R0) == e.r0 && (reg(UC_ARM_REG_XPSR) & kFlagsMask) == kFlagN;
    stopRequested_ = false;
    pendingFault_.clear();
    pendingSupervisorCall_ = false;
    current_ = nullptr;
    if (!agrees) closedFormRefusal_ = "a run of DL_Common_delayCycles disagreed with its closed form";
    closedForm_ = agrees;

    cycles_ = cycles;
    delayCycles_ = delay;
    instructions_ = instructions;
    previousBlock_ = previous;
    for (size_t i = 0; i < std::size(saved); ++i) writeReg(saved[i], values[i]);
}

void Machine::onSramWrite(uint32_t address, int size, uint32_t pc)
{
    if (address & uint32_t(size - 1)) onAlignment(address, size, true, pc);
    for (int i = 0; i < size; ++i) {
        const uint32_t a = address + uint32_t(i);
        if (a - kSramBase >= kSramSize) continue;
        written_[a - kSramBase] = 1;
        const bool inStatics = a >= staticsBegin_ && a < staticsEnd_;
        const bool inStack = a >= stackLimit_;
        if (!inStatics && !inStack) {
            if (stray_.count == 0) {
                stray_.firstAddress = a;
                stray_.firstPc = pc;
            }
            ++stray_.count;
        }
    }
    // Pushes write at the new stack pointer, which a block-start sample can miss.
    if (layoutKnown_ && address >= staticsEnd_ && address < lowestSp_) lowestSp_ = address;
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
    const bool claimed = write ? bus_.write(address, value, size) : bus_.read(address, size, value);
    if (!claimed) {
        raise(FaultKind::badAccess, pc,
              std::string(write ? "write" : "read") + " of " + protocol::counted(size, "byte", "bytes") + " at " +
                  protocol::hexAddress(address) + " (no modelled register) by the instruction at " + where(pc));
        if (!write) value = 0;
        stop();
        return false;
    }
    if (config_.traceAccesses) accesses_.push_back({now, pc, address, value, static_cast<uint8_t>(size), write});
    if (!watchpoints_.empty()) onWatch(address, size, write, pc);
    if (write && address == pauseWrite_) {
        pauseWrite_ = 0xFFFFFFFFu;
        stop();
    }
    return true;
}

void Machine::enterHardFault(uint32_t pc, const std::string &why)
{
    enterException(kHardFaultVector, pc, FaultKind::hardFault,
                   "HardFault entry: " + why + " by the instruction at " + where(pc));
}

void Machine::enterException(unsigned vector, uint32_t returnAddress, FaultKind kind, const std::string &text)
{
    raise(kind, returnAddress, text);
    eventRegister_ = true;
    // A locked-up core runs nothing more until a reset.
    const auto lockUp = [&](const char *why) {
        raise(FaultKind::hardFault, returnAddress, std::string("lockup: ") + why);
        halted_ = true;
    };
    if (activeException_ == kHardFaultVector) return lockUp("a fault in the HardFault handler");
    if (activeException_ != 0 && vector != kHardFaultVector) {
        // A supervisor call or fault while a handler runs at the same priority escalates to HardFault.
        vector = kHardFaultVector;
        raise(FaultKind::hardFault, returnAddress, "HardFault entry: escalated from within a handler");
    }
    const auto handler = image_->word(vector * 4);
    const uint32_t sp = reg(UC_ARM_REG_SP);
    const uint32_t frame = (sp - 32) & ~7u;
    const bool inHandler = returnAddress - defaultHandler_ < defaultHandlerSize_;
    if (!handler || !(*handler & 1) || frame < kSramBase || sp > kSramBase + kSramSize || inHandler)
        return lockUp("the exception cannot be taken");
    // The exception frame the core stacks: r0-r3, r12, lr, return address, xPSR.
    const uint32_t words[8] = {
        reg(UC_ARM_REG_R0),  reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3),
        reg(UC_ARM_REG_R12), reg(UC_ARM_REG_LR), returnAddress,      reg(UC_ARM_REG_XPSR) | (1u << 24)};
    uc_mem_write(uc_, frame, words, sizeof words);
    for (uint32_t a = frame; a < frame + 32; a += 4) onSramWrite(a, 4, returnAddress);
    writeReg(UC_ARM_REG_SP, frame);
    if (frame < lowestSp_) lowestSp_ = frame;
    writeReg(UC_ARM_REG_LR, kExcReturnThread);
    writeReg(UC_ARM_REG_PC, *handler);
    activeException_ = vector;
    current_ = nullptr;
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
    lowestSp_ = std::min(lowestSp_, stackTop);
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
    if (!pendingFault_.empty() || pendingSupervisorCall_ || next == until) return 0;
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
        } else if (debugStop_.kind == DebugStop::Kind::watchpoint) {
            writeReg(UC_ARM_REG_PC, watchResume_ | 1u);
            settleBefore(watchResume_);
        }
        resumeAt_ = 0xFFFFFFFFu;
        if (const uint16_t hint = hintThatEndedTheRun(err == UC_ERR_INSN_INVALID, until)) {
            const bool awake = afterHint(hint, pc() - 2);
            if (!awake || stepping || stopRequested_) return;
            continue;
        }
        if (pendingSupervisorCall_) {
            pendingSupervisorCall_ = false;
            constexpr unsigned kSvcVector = 11;
            enterException(kSvcVector, pendingFaultPc_, FaultKind::exception,
                           "SVCall entry: supervisor call before " + where(pendingFaultPc_));
            if (halted_ || stepping) return;
            continue;
        }
        if (!pendingFault_.empty() || err == UC_ERR_INSN_INVALID || err == UC_ERR_EXCEPTION) {
            const std::string why = !pendingFault_.empty()       ? pendingFault_
                                    : err == UC_ERR_INSN_INVALID ? "undefined instruction"
                                                                 : "unhandled exception";
            const uint32_t at = !pendingFault_.empty() ? pendingFaultPc_ : pc();
            pendingFault_.clear();
            enterHardFault(at, why);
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

}  // namespace emu
