// Seeded fault: the measuring wait of each pass is half its length.
#include "platform/delay.h"
#include "variant.h"

extern "C" void variantPassWait(uint32_t cycles) { DL_Common_delayCycles(cycles / 2); }
