#include "emu/emulator.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "platform/mspm0c110x/regs.h"
#include "protocol/hex.h"

namespace emu {

using protocol::hexAddress;

const char *timingName(Timing timing)
{
    switch (timing) {
    case Timing::exact: return "exact";
    case Timing::exactLoop: return "exact-loop";
    }
    return "?";
}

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
    bool read(uint32_t address, unsigned size, uint32_t &value) override
    {
        const auto v = board_.read(address, size);
        value = v.value_or(0);
        return v.has_value();
    }
    bool write(uint32_t address, uint32_t value, unsigned size) override { return board_.write(address, value, size); }

private:
    simboard::Board &board_;
};

namespace {

MachineConfig machineConfig(const EmuSetup &setup)
{
    MachineConfig config;
    config.timing = setup.timing;
    for (const simboard::PeripheralWindow &w : simboard::kPeripheralMap) config.windows.push_back({w.base, w.span});
    config.watchdogCycles = static_cast<uint64_t>(setup.watchdogSeconds * mspm0::sysctl::kSysoscBaseHz);
    config.traceAccesses = setup.traceAccesses;
    config.interrupt = setup.interrupt;
    config.observer = setup.observer;
    return config;
}

}  // namespace

Emulator::Emulator(const Image &image, EmuSetup setup) : image_(image), setup_(std::move(setup)), faults_(setup_.faults)
{
    board_.powerOnReset();
    sim::wireChip(board_, chip_, setup_.chip, setup_.scene);
    if (setup_.faults.any()) faults_.attach(chip_);
    bus_ = std::make_unique<BoardBus>(board_);
    machine_ = std::make_unique<Machine>(image_, *bus_, machineConfig(setup_));
    sim::UartLineWatch::Hooks hooks;
    hooks.onByte = [this](const sim::TimedByte &byte) {
        if (setup_.onUartByte) setup_.onUartByte(byte);
    };
    hooks.onLine = [this](const protocol::DistanceLine &line) {
        machine_->noteProgress();  // bytes that never form a line are no progress
        onLine(line);
        if (setup_.onLine) setup_.onLine(line);
    };
    watch_ = std::make_unique<sim::UartLineWatch>(board_, setup_.keepLogs, std::move(hooks));
}

Emulator::~Emulator()
{
    watch_.reset();
    board_.spi().attach(nullptr);
}

void Emulator::onLine(const protocol::DistanceLine &line)
{
    const PassMark mark{machine_->cycles(), machine_->delayCycles(), machine_->instructionCounts()};
    if (setup_.keepLogs || passMarks_.size() < 2) passMarks_.push_back(mark);
    else passMarks_.back() = mark;
    if (watch_->lineCount() < wantedLines()) return;
    // The line's last character leaves the wire at this cycle, during the wait that follows it.
    const simboard::Clock &clock = board_.clock();
    const double ahead = std::max(0.0, line.seconds - clock.seconds());
    const uint64_t lineEnd = clock.now() + static_cast<uint64_t>(std::llround(ahead * clock.cpuHz()));
    if (machine_->delayFound() == DelayFound::none) {
        machine_->stopAtCycle(lineEnd);
    } else {
        // As the host simulation stops: when that wait returns. Should it never, the watchdog's
        // span later the run ends all the same, so the stop needs no symbol.
        machine_->stopAfterNextDelay();
        machine_->stopAtCycle(lineEnd + static_cast<uint64_t>(sim::kWatchdogSeconds * clock.cpuHz()));
    }
}

size_t Emulator::wantedLines() const
{
    return setup_.lines > 0 ? static_cast<size_t>(setup_.lines) : std::numeric_limits<size_t>::max();
}

void Emulator::runUntil(uint32_t address)
{
    const auto start = std::chrono::steady_clock::now();
    machine_->run(0, address);
    hostSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Emulator::go()
{
    const auto start = std::chrono::steady_clock::now();
    machine_->run();
    hostSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Emulator::runFor(uint64_t maxCycles)
{
    const auto start = std::chrono::steady_clock::now();
    machine_->run(maxCycles);
    hostSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Emulator::step() { machine_->step(); }

bool Emulator::over() const
{
    return machine_->halted() || machine_->interrupted() ||
           (watch_->lineCount() >= wantedLines() && !machine_->stopAfterDelayPending());
}

void Emulator::reset()
{
    board_.powerOnReset();
    chip_.reset();
    machine_ = std::make_unique<Machine>(image(), *bus_, machineConfig(setup_));
    passMarks_.clear();
    linesBeforeReset_ = watch_->lineCount();
    if (watch_->lineCount() >= wantedLines()) stopAtNextWait();
}

namespace {

// Flash holds `image` when its bytes are there and the rest of flash is unprogrammed.
bool flashHolds(const std::vector<uint8_t> &flash, const Image &image)
{
    std::vector<bool> covered(flash.size());
    for (const LoadSegment &seg : image.segments()) {
        for (size_t i = 0; i < seg.bytes.size(); ++i) {
            const size_t at = seg.address - Machine::kFlashBase + i;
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
    const std::vector<uint8_t> flash = machine_->readMemory(Machine::kFlashBase, Machine::kFlashSize);
    if (flashHolds(flash, image_)) {
        flashed_.reset();
    } else {
        // Only the bytes are known: the image as a raw flash file would give it, without symbols.
        auto flashed = std::make_unique<Image>();
        try {
            *flashed = Image::fromBytes(flash, ImageFormat::binary, "flash as the debugger programmed it");
        } catch (const ImageError &) {
            flashed->addSegment(Machine::kFlashBase, flash);  // no vector table: the core will say so
        }
        flashed_ = std::move(flashed);
    }
    machine_->useImage(image());
}

void Emulator::stopAtNextWait()
{
    if (machine_->delayFound() == DelayFound::none) machine_->stopAtCycle(machine_->cycles());
    else machine_->stopAfterNextDelay();
}

EmuReport Emulator::run()
{
    go();
    return finish();
}

EmuReport Emulator::finish()
{
    chip_.advanceTo(board_.clock().seconds());
    return report();
}

EmuReport Emulator::report()
{
    EmuReport r;
    r.timing = machine_->timing();
    r.delayFound = machine_->delayFound();
    r.delayBegin = machine_->delayAddress();
    r.lineCount = watch_->lineCount();
    r.lines = watch_->lines();
    r.uartBytes = watch_->bytes();
    r.faults = machine_->faults();
    r.finished = r.faults.empty() && r.lineCount >= wantedLines();
    r.interrupted = !r.finished && machine_->interrupted();
    r.cycles = std::max<uint64_t>(machine_->cycles(), board_.clock().now());
    r.seconds = board_.clock().secondsAt(r.cycles);
    r.delayCycles = machine_->delayCycles();
    r.instructions = machine_->instructionCounts();
    r.delayByClosedForm = machine_->delayByClosedForm();
    r.closedFormRefusal = machine_->closedFormRefusal();
    r.hostSeconds = hostSeconds_;
    r.passMarks = passMarks_;
    const size_t linesSinceReset = r.lineCount - linesBeforeReset_;
    r.passCount = linesSinceReset > 0 ? linesSinceReset - 1 : 0;

    r.stackTop = image().word(0).value_or(Machine::kSramBase + Machine::kSramSize);
    r.stackLimit = image().address("__stack_limit") ? machine_->stackLimit() : 0;
    r.lowestStackPointer = machine_->lowestStackPointer();
    r.staticsBegin = machine_->staticsBegin();
    r.staticsEnd = machine_->staticsEnd();
    r.sramBytesWritten = machine_->sramBytesWritten();
    r.strayWrites = machine_->strayWrites();
    if (r.strayWrites.count) r.strayWriteAt = image().describe(r.strayWrites.firstPc);

    if (setup_.chip == sim::ChipPresence::ok) r.chip = chip_.counters();
    r.faultsPlanned = setup_.faults.any();
    r.injected = faults_.counts(r.seconds);
    r.spi = board_.spi().counters();
    r.uart = board_.uart().counters();
    r.bus = board_.counters();
    return r;
}

double EmuReport::cyclesPerPass() const
{
    if (passMarks.size() < 2) return 0;
    return double(passMarks.back().cycle - passMarks.front().cycle) / double(passCount);
}

double EmuReport::computeCyclesPerPass() const
{
    if (passMarks.size() < 2) return 0;
    const PassMark &a = passMarks.front(), &b = passMarks.back();
    return double((b.cycle - b.delayCycles) - (a.cycle - a.delayCycles)) / double(passCount);
}

double EmuReport::executedPerPass() const
{
    if (passMarks.size() < 2) return 0;
    return double(passMarks.back().instructions.executed - passMarks.front().instructions.executed) / double(passCount);
}

double EmuReport::chargedPerPass() const
{
    if (passMarks.size() < 2) return 0;
    return double(passMarks.back().instructions.charged - passMarks.front().instructions.charged) / double(passCount);
}

std::string formatReport(const EmuReport &r, const Image &image)
{
    std::string out;
    auto line = [&out](const char *label, const std::string &text) {
        char head[32];
        std::snprintf(head, sizeof head, "  %-14s", label);
        out += head + text + "\n";
    };
    char text[512];

    std::snprintf(text, sizeof text, "%zu line%s in %.3f s of virtual time, %s timing, %.2f s on the host%s\n",
                  r.lineCount, r.lineCount == 1 ? "" : "s", r.seconds, timingName(r.timing), r.hostSeconds,
                  r.interrupted ? "; interrupted" : "");
    out += text;
    {
        const uint32_t entry = image.word(4).value_or(0);
        std::string text = image.path() + " (" + imageFormatName(image.format()) +
                           (image.hasSymbols() ? "" : ", no symbols") + "); reset to " + hexAddress(entry) + " (" +
                           image.describe(entry & ~1u) + ")";
        if (r.delayFound == DelayFound::none) text += "; no DL_Common_delayCycles by symbol or code: every wait runs";
        else
            text +=
                ", DL_Common_delayCycles at " + hexAddress(r.delayBegin) + " (" + delayFoundName(r.delayFound) + ")";
        if (r.delayByClosedForm) text += ", charged by its closed form (a run of the loop agreed)";
        else if (r.timing == Timing::exact && r.delayFound != DelayFound::none)
            text += "; exact timing runs the loop: " + r.closedFormRefusal;
        line("image", text);
    }
    if (r.passMarks.size() >= 2) {
        std::snprintf(text, sizeof text, "%s per pass (nominal 41,800,000); %s outside DL_Common_delayCycles",
                      sim::groupedDigits(static_cast<uint64_t>(std::llround(r.cyclesPerPass()))).c_str(),
                      sim::groupedDigits(static_cast<uint64_t>(std::llround(r.computeCyclesPerPass()))).c_str());
        line("cycles", text);
    } else {
        line("cycles", sim::groupedDigits(r.cycles) + " in all (a figure per pass needs two lines)");
    }
    {
        auto grouped = [](double v) { return sim::groupedDigits(static_cast<uint64_t>(std::llround(v))); };
        std::string text;
        if (r.passMarks.size() >= 2)
            text =
                grouped(r.executedPerPass()) + " executed and " + grouped(r.chargedPerPass()) + " charged per pass; ";
        text += sim::groupedDigits(r.instructions.executed) + " executed and " +
                sim::groupedDigits(r.instructions.charged) + " charged in all";
        line("instructions", text);
    }
    if (r.stackLimit && r.stackTop < r.stackLimit) {
        std::snprintf(text, sizeof text,
                      "the initial SP %s (vector word 0) lies below the reserve's limit %s: no room for the stack "
                      "-- BEYOND THE RESERVE",
                      hexAddress(r.stackTop).c_str(), hexAddress(r.stackLimit).c_str());
    } else if (r.stackLimit) {
        std::snprintf(text, sizeof text, "deepest SP %s: %u bytes of the %u-byte reserve (limit %s)%s",
                      hexAddress(r.lowestStackPointer).c_str(), r.stackDepth(), r.stackReserve(),
                      hexAddress(r.stackLimit).c_str(), r.stackWithinReserve() ? "" : " -- BEYOND THE RESERVE");
    } else {
        std::snprintf(text, sizeof text, "deepest SP %s: %u bytes (the image names no reserve)",
                      hexAddress(r.lowestStackPointer).c_str(), r.stackDepth());
    }
    line("stack", text);
    if (r.strayWrites.count == 0 && r.staticsBegin == r.staticsEnd && !r.stackLimit) {
        std::snprintf(text, sizeof text, "%u of 1024 bytes ever written (the image names no statics or stack layout)",
                      r.sramBytesWritten);
    } else if (r.strayWrites.count == 0) {
        std::snprintf(text, sizeof text, "%u of 1024 bytes ever written; none outside statics (%s-%s) and stack",
                      r.sramBytesWritten, hexAddress(r.staticsBegin).c_str(), hexAddress(r.staticsEnd).c_str());
    } else {
        std::snprintf(text, sizeof text,
                      "%u of 1024 bytes ever written; %llu writes outside statics and stack, the first at %s by %s "
                      "(%s)",
                      r.sramBytesWritten, static_cast<unsigned long long>(r.strayWrites.count),
                      hexAddress(r.strayWrites.firstAddress).c_str(), hexAddress(r.strayWrites.firstPc).c_str(),
                      r.strayWriteAt.c_str());
    }
    line("SRAM", text);
    std::snprintf(text, sizeof text,
                  "chip %llu protocol errors, %llu early requests; SPI %llu overruns; UART %llu overlaps; "
                  "registers %llu unkeyed writes, %llu unpowered accesses",
                  static_cast<unsigned long long>(r.chip.protocolErrors()),
                  static_cast<unsigned long long>(r.chip.earlyRequests),
                  static_cast<unsigned long long>(r.spi.overruns), static_cast<unsigned long long>(r.uart.overlaps),
                  static_cast<unsigned long long>(r.bus.keyless), static_cast<unsigned long long>(r.bus.unpowered));
    line("bus", text);
    if (r.faultsPlanned) line("wire", sim::describeWireFaults(r.injected, r.chip));
    if (r.faults.empty()) {
        line("faults", "none");
    } else {
        for (const Fault &f : r.faults) {
            line("FAULT", sim::describeFault(f));
        }
    }
    return out;
}

}  // namespace emu
