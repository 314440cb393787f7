#include "emu/image_facts.h"

#include <algorithm>

#include "sim/fault.h"

#include "emu/delay_loop.h"
#include "emu/memory_map.h"

namespace emu {

namespace {

constexpr const char *kDelayRoutine = "DL_Common_delayCycles";
constexpr const char *kDefaultHandler = "Default_Handler";
constexpr unsigned kHardFaultVector = 3;
constexpr uint32_t kBranchToSelf = 0xE7FE;  // "b ."

// The start-up code's handlers a spin report names, by their exceptions.
struct HandlerName {
    unsigned vector;
    const char *name;
};
constexpr HandlerName kHandlerNames[] = {
    {2, "NMI_Handler"},      {kHardFaultVector, "HardFault_Handler"}, {11, "SVC_Handler"}, {14, "PendSV_Handler"},
    {15, "SysTick_Handler"},
};

DelayRoutine delayRoutine(const Image &image)
{
    // By its symbol, else by its code (a stripped ELF, a HEX or BIN file).
    DelayRoutine d;
    d.name = kDelayRoutine;
    if (const Symbol *s = image.symbol(kDelayRoutine)) {
        d.begin = s->address;
        d.end = s->address + std::max<uint32_t>(s->size, 2);
        d.found = sim::DelayFound::bySymbol;
    } else if (auto at = findDelayLoop(image)) {
        d.begin = *at;
        d.end = *at + kDelayLoopBytes;
        d.found = sim::DelayFound::byCode;
    }
    return d;
}

SpinHandler spinHandler(const Image &image)
{
    SpinHandler h;
    h.name = kDefaultHandler;  // a stripped image's HardFault spin is reported as the start-up code names it
    if (const Symbol *s = image.symbol(kDefaultHandler)) {
        h.begin = s->address;
        h.size = std::max<uint32_t>(s->size, 2);
    } else if (auto vector = image.word(kHardFaultVector * 4)) {
        // Without symbols: the HardFault handler, when it is a branch to itself.
        const uint32_t handler = *vector & ~1u;
        if (auto code = image.word(handler & ~3u)) {
            const uint32_t halfword = (handler & 2u) ? *code >> 16 : *code & 0xFFFFu;
            if (halfword == kBranchToSelf) {
                h.begin = handler;
                h.size = 2;
            }
        }
    }
    return h;
}

std::optional<SramLayout> sramLayout(const Image &image)
{
    // Statics: whichever of the linker's bounds the image carries; the stack reserve from its limit.
    uint32_t begin = kSram.base + kSram.size, end = kSram.base;
    for (const char *name : {"__statics_start", "__data_start", "__bss_start"})
        if (auto a = image.address(name)) begin = std::min(begin, *a);
    for (const char *name : {"__statics_end", "__data_end", "__bss_end"})
        if (auto a = image.address(name)) end = std::max(end, *a);
    const auto stackLimit = image.address("__stack_limit");
    if (begin > end || !stackLimit) return std::nullopt;
    return SramLayout{begin, end, *stackLimit};
}

}  // namespace

std::optional<uint32_t> findDelayLoop(const Image &image)
{
    for (const LoadSegment &seg : image.segments()) {
        for (size_t at = seg.address & 1u; at + kDelayLoopBytes <= seg.bytes.size(); at += 2) {
            const auto from = seg.bytes.begin() + static_cast<long>(at);
            if (isKnownDelayLoop(std::vector<uint8_t>(from, from + static_cast<long>(kDelayLoopBytes))))
                return seg.address + static_cast<uint32_t>(at);
        }
    }
    return std::nullopt;
}

ImageFacts imageFacts(const Image &image)
{
    ImageFacts f;
    f.delay = delayRoutine(image);
    f.spinHandler = spinHandler(image);
    for (const HandlerName &h : kHandlerNames)
        if (const Symbol *s = image.symbol(h.name)) f.handlers.push_back({h.vector, s->address, s->name});
    f.sram = sramLayout(image);
    return f;
}

std::string guardWords(uint64_t cycles, const std::string &where)
{
    return "no distance line for " + sim::groupedDigits(cycles) +
           " cycles, the emulator's guard against a hung run (the board runs no watchdog); the CPU is at " + where;
}

}  // namespace emu
