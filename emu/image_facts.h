// What the emulated core is told of the firmware in its image: where its delay routine, its fault
// handlers and its SRAM layout are, and how it words the guard's report. The firmware's names are
// read here, from the image's symbols and code, so that the core knows none of them.
#ifndef EMU_IMAGE_FACTS_H
#define EMU_IMAGE_FACTS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/image_reader.h"
#include "sim/run.h"

namespace emu {

// The routine the firmware waits in: [begin, end), how it was found, and what the reports call it.
struct DelayRoutine {
    uint32_t begin = 0, end = 0;  // empty when absent
    sim::DelayFound found = sim::DelayFound::none;
    std::string name;
};

// A handler of the start-up code: its address and what the reports call it.
struct NamedHandler {
    unsigned vector = 0;
    uint32_t address = 0;  // Thumb bit cleared
    std::string name;
};

// The code the core's spin guard watches: a handler that branches to itself, [begin, begin + size).
struct SpinHandler {
    uint32_t begin = 0xFFFFFFF0u, size = 0;  // size 0: none
    std::string name;                        // how a spin in thread mode names it
};

// Where the image puts its statics and its stack reserve in SRAM; a write elsewhere is stray.
struct SramLayout {
    uint32_t staticsBegin = 0, staticsEnd = 0, stackLimit = 0;
};

struct ImageFacts {
    DelayRoutine delay;
    SpinHandler spinHandler;
    std::vector<NamedHandler> handlers;  // by the exceptions they are entered for
    std::optional<SramLayout> sram;      // none: a write cannot tell a push from a static
};

// The facts of `image`: by its symbols, and without them by its code where that can tell.
ImageFacts imageFacts(const Image &image);
// Where the part's 4-cycle delay loop lies in an image without symbols: its lowest halfword-aligned
// load address.
std::optional<uint32_t> findDelayLoop(const Image &image);
// How the emulator's guard against a hung run reports `cycles` without progress, the CPU at `where`.
std::string guardWords(uint64_t cycles, const std::string &where);

}  // namespace emu

#endif
