// The hosted register seam and the busy wait of the platform contract, routed to the board.
#include "platform/delay.h"
#include "platform/mspm0c110x/regs.h"
#include "platform/sim/board.h"

extern "C" uint32_t hw_read32(uint32_t address) { return simboard::board().read(address, 4).value_or(0u); }

extern "C" void hw_write32(uint32_t address, uint32_t value) { simboard::board().write(address, value, 4); }

extern "C" void DL_Common_delayCycles(uint32_t cycles) { simboard::board().delay(cycles); }
