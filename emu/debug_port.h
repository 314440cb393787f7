// The debugger's way into the emulated board, as a probe's memory access port gives it: flash and
// SRAM, the modelled peripheral registers (read without their side effects, written as the bus
// writes them), the core's System Control Space (read only), and flash programming by sectors.
#ifndef EMU_DEBUG_PORT_H
#define EMU_DEBUG_PORT_H

#include <cstdint>
#include <vector>

#include "emu/emulator.h"
#include "emu/memory_map.h"

namespace emu {

class DebugPort {
public:
    explicit DebugPort(Emulator &emulator) : emulator_(emulator) {}

    // The bytes of [address, address + length) up to the first one nothing answers for; empty
    // when that is the first.
    std::vector<uint8_t> read(uint32_t address, uint32_t length);
    // SRAM, or modelled peripheral registers as bus writes of the largest aligned sizes; all or
    // nothing. Flash takes only the flash operations below.
    bool write(uint32_t address, const std::vector<uint8_t> &bytes);
    // The firmware's accesses to every byte of the range can be watched.
    bool watchable(uint32_t address, uint32_t length);

    // Whole sectors back to 0xFF.
    bool eraseFlash(uint32_t address, uint32_t length);
    bool programFlash(uint32_t address, const std::vector<uint8_t> &bytes);
    // The programming is over: the board runs what flash now holds.
    void flashDone();

private:
    // The peripheral models' clock brought to the core's, so a register reads as the core would.
    void catchUp();
    bool peripheralWord(uint32_t address, uint32_t &value);

    Emulator &emulator_;
};

}  // namespace emu

#endif
