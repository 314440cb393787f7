// Time base of the firmware: every wait is a count of CPU cycles.
#ifndef PLATFORM_DELAY_H
#define PLATFORM_DELAY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Busy-waits about `cycles` CPU cycles (callers pass at least 2); returns after the wait.
void DL_Common_delayCycles(uint32_t cycles);

#ifdef __cplusplus
}
#endif

#endif
