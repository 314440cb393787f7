#include "emu/emulator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "platform/mspm0c110x/regs.h"

namespace emu {

std::string defaultElfPath() { return RANVALE_DEFAULT_ELF; }

// The simulated board as the CPU's bus: its clock follows the CPU's before every access.
class Emulator::BoardBus : public Bus {
public:
    explicit BoardBus(simboard::Board &board) : board_(board) {}

    void advanceTo(uint64_t cycle) override
    {
        simboard::Clock &clock = board_.clock();
        if (cycle > clock.now()) clock.advance(cycle - clock.now());
    }
    void accessBy(uint32_t pc) override { pc_ = pc; }
    bool read(uint32_t address, unsigned size, uint32_t &value) override
    {
        const auto v = board_.read(address, size, pc_);
        value = v.value_or(0);
        return v.has_value();
    }
    bool write(uint32_t address, uint32_t value, unsigned size) override
    {
        return board_.write(address, value, size, pc_);
    }

private:
    simboard::Board &board_;
    uint32_t pc_ = 0;
};

// The run's observer (coverage, profile) told only of the code the board runs for the first time
// since the epoch began, not of the stretches it re-lives for a debugger that went back. A charge
// is of the block announced last, so it follows that block's verdict.
class Emulator::ObserverGate : public RunObserver {
public:
    ObserverGate(RunObserver &to, const Emulator &emulator) : to_(to), emulator_(emulator) {}
    void onReset() override
    {
        passing_ = true;
        to_.onReset();
    }
    void onBlock(uint32_t address, uint32_t sp) override
    {
        passing_ = !emulator_.reliving();
        if (passing_) to_.onBlock(address, sp);
    }
    void onCharge(const Charge &charge) override
    {
        if (passing_) to_.onCharge(charge);
    }

private:
    RunObserver &to_;
    const Emulator &emulator_;
    bool passing_ = true;
};

namespace {

MachineConfig machineConfig(const sim::RunSetup &setup, RunObserver *observer, const Image &image)
{
    MachineConfig config;
    config.image = imageFacts(image);
    config.guardWords = guardWords;
    config.timing = setup.core.timing;
    for (const MemoryRegion &r : memoryMap())
        if (r.kind == MemoryRegion::Kind::peripheral) config.windows.push_back({r.base, r.size, r.name});
    config.watchdogCycles = static_cast<uint64_t>(setup.watchdogSeconds * mspm0::sysctl::kSysoscBaseHz);
    config.traceAccesses = setup.core.traceAccesses;
    config.interrupt = setup.interrupt;
    config.observer = observer;
    return config;
}

uint64_t nextHistory()
{
    static std::atomic<uint64_t> next{0};
    return ++next;
}

}  // namespace

Emulator::Emulator(const Image &image, sim::RunSetup setup, RunObserver *observer)
    : image_(image), history_(nextHistory()), setup_(std::move(setup)), observer_(observer), faults_(setup_.faults)
{
    if (observer_) {
        gate_ = std::make_unique<ObserverGate>(*observer_, *this);
        observer_ = gate_.get();
    }
    board_.powerOnReset();
    sim::wireChip(board_, chip_, setup_.chip, setup_.scene, setup_.faultHook);
    if (setup_.faults.any()) faults_.attach(chip_, setup_.faultHook);
    bus_ = std::make_unique<BoardBus>(board_);
    machine_ = std::make_unique<Machine>(image_, *bus_, machineConfig(setup_, observer_, image_));
    if (setup_.seconds > 0) {
        lastCycle_ = static_cast<uint64_t>(std::ceil(setup_.seconds * board_.clock().cpuHz()));
        machine_->stopAtCycle(lastCycle_);
    }
    sim::UartLineWatch::Hooks hooks;
    hooks.onByte = [this](const sim::TimedByte &byte) {
        if (byte.seconds <= byteOut_) return;  // given once already, before a debugger went back
        byteOut_ = byte.seconds;
        if (setup_.onUartByte) setup_.onUartByte(byte);
    };
    hooks.onLine = [this](const protocol::DistanceLine &line) {
        machine_->noteProgress();  // bytes that never form a line are no progress
        onLine(line);
        if (line.seconds > lineOut_) {
            lineOut_ = line.seconds;
            if (setup_.onLine) setup_.onLine(line);
        }
        // A long run keeps no logs: the pass's frames were the line's hook's to read.
        if (!setup_.keepLogs) chip_.clearFrameLog();
    };
    watch_ = std::make_unique<sim::UartLineWatch>(board_, setup_.keepLogs, std::move(hooks));
}

Emulator::~Emulator()
{
    // The watch goes first, since its hooks point at this object. The chip is declared after
    // board_ and so is destroyed before it; detaching leaves the SPI model without a pointer to
    // it.
    watch_.reset();
    board_.spi().attach(nullptr);
}

void Emulator::onLine(const protocol::DistanceLine &line)
{
    const sim::PassMark mark{machine_->cycles(), machine_->delayCycles(), machine_->instructionCounts()};
    // With logs off the list stays at two marks, the first line's and the latest one's: after five
    // lines it holds marks 1 and 5.
    if (setup_.keepLogs || passMarks_.size() < 2) passMarks_.push_back(mark);
    else passMarks_.back() = mark;
    if (watch_->lineCount() < wantedLines()) return;
    // The line's last character leaves the wire at this cycle, during the wait that follows it.
    const simboard::Clock &clock = board_.clock();
    // A line end already behind the clock counts as now. At 1 MHz, 0.002 s ahead is 2000 cycles.
    const double ahead = std::max(0.0, line.seconds - clock.seconds());
    const uint64_t lineEnd = clock.now() + static_cast<uint64_t>(std::llround(ahead * clock.cpuHz()));
    if (machine_->delayFound() == DelayFound::none) {
        machine_->stopAtCycle(std::min(lineEnd, lastCycle_));
    } else {
        // As the host simulation stops: when that wait returns. Should it never, the watchdog's
        // span later the run ends all the same, so the stop needs no symbol.
        machine_->stopAfterNextDelay();
        machine_->stopAtCycle(
            std::min(lastCycle_, lineEnd + static_cast<uint64_t>(sim::kWatchdogSeconds * clock.cpuHz())));
    }
}

size_t Emulator::wantedLines() const
{
    // No line goal (0 or less) becomes a count no run reaches, so callers compare without a
    // special case.
    return setup_.lines > 0 ? static_cast<size_t>(setup_.lines) : std::numeric_limits<size_t>::max();
}

template <class Run>
void Emulator::timed(Run run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    ran();
    hostSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Emulator::go()
{
    timed([&] { machine_->run(); });
}

void Emulator::runFor(uint64_t maxCycles)
{
    timed([&] { machine_->run(maxCycles); });
}

void Emulator::step()
{
    machine_->step();
    ran();
}

void Emulator::relive(uint64_t maxCycles)
{
    timed([&] {
        const uint64_t now = machine_->cycles();
        if (now >= furthest_) return;
        // Far from it, the core runs as it ran forward (the same blocks, the same closed forms); a
        // range step is the debugger's to end, which a run to a position leaves quiet.
        if (furthest_ - now > 2 * maxCycles || machine_->rangeStepping()) {
            machine_->run(std::min(maxCycles, furthest_ - now));
        } else if (machine_->runToCycle(furthest_, true) == SeekEnd::atBoundary) {
            machine_->meetBreakpointHere();  // where it stood, a breakpoint stops it as it did
        }
    });
}

void Emulator::catchUp()
{
    timed([&] {
        if (reliving()) machine_->runToCycle(furthest_, false);
    });
}

void Emulator::ran() { furthest_ = std::max(furthest_, machine_->cycles()); }

bool Emulator::over() const
{
    // Enough lines alone do not end the run while the stop after the wait is still pending.
    return machine_->halted() || machine_->interrupted() || machine_->cycles() >= lastCycle_ ||
           (watch_->lineCount() >= wantedLines() && !machine_->stopAfterDelayPending());
}

void Emulator::reset()
{
    history_ = nextHistory();
    resets_.secondsBefore += board_.clock().secondsAt(std::max<uint64_t>(machine_->cycles(), board_.clock().now()));
    ++resets_.count;
    resets_.linesBefore = watch_->lineCount();
    board_.powerOnReset();
    chip_.reset();
    machine_ = std::make_unique<Machine>(image(), *bus_, machineConfig(setup_, observer_, image()));
    machine_->stopAtCycle(lastCycle_);  // the run's virtual time counts from the reset
    machine_->holdGuards(debuggerAttached_);
    passMarks_.clear();
    furthest_ = 0;  // virtual time begins again
    lineOut_ = byteOut_ = -1;
    if (watch_->lineCount() >= wantedLines()) stopAtNextWait();
}

namespace {

// Flash holds `image` when its bytes are there and the rest of flash is unprogrammed.
bool flashHolds(const std::vector<uint8_t> &flash, const Image &image)
{
    std::vector<bool> covered(flash.size());
    for (const LoadSegment &seg : image.segments()) {
        for (size_t i = 0; i < seg.bytes.size(); ++i) {
            const size_t at = seg.address - kFlash.base + i;
            if (at >= flash.size() || flash[at] != seg.bytes[i]) return false;
            covered[at] = true;
        }
    }
    for (size_t at = 0; at < flash.size(); ++at)
        if (!covered[at] && flash[at] != 0x00 && flash[at] != 0xFF) return false;
    return true;
}

}  // namespace

void Emulator::adoptFlash()
{
    history_ = nextHistory();
    const std::vector<uint8_t> flash = machine_->readMemory(kFlash.base, kFlash.size);
    if (flashHolds(flash, image_)) {
        flashed_.reset();
    } else {
        // Only the bytes are known: the image as a raw flash file would give it, without symbols.
        auto flashed = std::make_unique<Image>();
        try {
            *flashed = Image::fromBytes(flash, ImageFormat::binary, "flash as the debugger programmed it");
        } catch (const ImageError &) {
            flashed->addSegment(kFlash.base, flash);  // no vector table: the core will say so
        }
        flashed_ = std::move(flashed);
    }
    machine_->useImage(image(), imageFacts(image()));
}

std::shared_ptr<const Emulator::Snapshot> Emulator::snapshot()
{
    auto s = std::make_shared<Snapshot>();
    s->owner_ = this;
    s->history_ = history_;
    s->cycles_ = machine_->cycles();
    s->machine_ = machine_->save();
    s->board_ = board_.save();
    s->chip_ = chip_.save();
    s->faults_ = faults_.save();
    s->watch_ = watch_->save();
    s->passMarks_ = passMarks_;
    s->lastCycle_ = lastCycle_;
    s->resets_ = resets_;
    s->bytes_ = sizeof *s + Machine::bytes(*s->machine_) + s->board_.bytes() + s->chip_->bytes() +
                s->watch_.bytesUsed() + s->passMarks_.capacity() * sizeof(sim::PassMark);
    return s;
}

void Emulator::restore(const Snapshot &s)
{
    if (s.owner_ != this) throw std::logic_error("a snapshot of another emulator restored");
    if (s.history_ != history_)
        throw std::logic_error("a snapshot taken before the board's last reset or a flash it adopted restored");
    machine_->restore(*s.machine_);
    board_.restore(s.board_);
    chip_.restore(*s.chip_);
    faults_.restore(s.faults_);
    watch_->restore(s.watch_);
    passMarks_ = s.passMarks_;
    lastCycle_ = s.lastCycle_;
    resets_ = s.resets_;
}

void Emulator::debuggerAttached(bool attached)
{
    debuggerAttached_ = attached;
    machine_->holdGuards(attached);
}

uint64_t Emulator::pauseAt(double seconds)
{
    // A thousandth of a cycle below: a time the clock gave for a cycle is that cycle again.
    const uint64_t cycle = static_cast<uint64_t>(std::ceil(seconds * board_.clock().cpuHz() - 1e-3));
    if (machine_->inAccess() && cycle <= machine_->cycles()) {
        machine_->stopAfterAccess();  // the access under way is the evidence
        return machine_->cycles();
    }
    machine_->stopAtCycle(std::min(cycle, lastCycle_));
    return cycle;
}

void Emulator::endPause() { machine_->stopAtCycle(lastCycle_); }

void Emulator::stopAtNextWait()
{
    if (machine_->delayFound() == DelayFound::none) machine_->stopAtCycle(machine_->cycles());
    else machine_->stopAfterNextDelay();
}

sim::RunReport Emulator::run()
{
    go();
    return finish();
}

sim::RunReport Emulator::finish()
{
    // The chip is brought up to the board's time first, so its counters cover the whole run;
    // report() alone does not do this.
    chip_.advanceTo(board_.clock().seconds());
    return report();
}

sim::RunReport Emulator::report()
{
    sim::RunReport r;
    r.lineCount = watch_->lineCount();
    r.resets = resets_;
    r.lines = watch_->lines();
    r.uartBytes = watch_->bytes();
    r.faults = machine_->faults();
    r.end = !r.faults.empty()              ? sim::RunEnd::fault
            : r.lineCount >= wantedLines() || machine_->cycles() >= lastCycle_ ? sim::RunEnd::lines
            : machine_->interrupted()      ? sim::RunEnd::interrupted
                                           : sim::RunEnd::stopped;
    r.cycles = std::max<uint64_t>(machine_->cycles(), board_.clock().now());
    r.seconds = board_.clock().secondsAt(r.cycles);
    sim::fillBoardFigures(r, setup_, board_, chip_, faults_);
    for (std::optional<simboard::RegisterUse> &use : r.bus.first)
        if (use && use->pc) use->symbol = image().describe(*use->pc);

    sim::CoreFigures &c = r.core.emplace();
    c.timing = machine_->timing();
    c.delayFound = machine_->delayFound();
    c.delayBegin = machine_->delayAddress();
    c.delayCycles = machine_->delayCycles();
    c.instructions = machine_->instructionCounts();
    c.delayByClosedForm = machine_->delayByClosedForm();
    c.closedFormRefusal = machine_->closedFormRefusal();
    c.hostSeconds = hostSeconds_;
    c.passMarks = passMarks_;
    const size_t linesSinceReset = r.lineCount - resets_.linesBefore;
    c.passCount = linesSinceReset > 0 ? linesSinceReset - 1 : 0;

    const Image &flash = image();
    c.imagePath = flash.path();
    c.imageFormat = imageFormatName(flash.format());
    c.imageHasSymbols = flash.hasSymbols();
    c.entry = flash.word(4).value_or(0);
    c.entrySymbol = flash.describe(c.entry & ~1u);

    c.stackTop = flash.word(0).value_or(kSram.base + kSram.size) & ~3u;  // as the core loads it
    c.stackLimit = flash.address("__stack_limit") ? machine_->stackLimit() : 0;
    c.lowestStackPointer = machine_->lowestStackPointer();
    c.staticsBegin = machine_->staticsBegin();
    c.staticsEnd = machine_->staticsEnd();
    c.sramBytesWritten = machine_->sramBytesWritten();
    c.strayWrites = machine_->strayWrites();
    if (c.strayWrites.count) c.strayWriteAt = flash.describe(c.strayWrites.firstPc);
    return r;
}

}  // namespace emu
