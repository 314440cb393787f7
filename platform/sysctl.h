// System control operations: brown-out level, oscillator and CPU clock divider.
#ifndef PLATFORM_SYSCTL_H
#define PLATFORM_SYSCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    DL_SYSCTL_BOR_THRESHOLD_LEVEL_0 = 0,
    DL_SYSCTL_BOR_THRESHOLD_LEVEL_1 = 1,
    DL_SYSCTL_BOR_THRESHOLD_LEVEL_2 = 2,
    DL_SYSCTL_BOR_THRESHOLD_LEVEL_3 = 3
} DL_SYSCTL_BOR_THRESHOLD_LEVEL;

typedef enum {
    DL_SYSCTL_SYSOSC_FREQ_BASE = 0  // PLATFORM_SYSOSC_BASE_HZ
} DL_SYSCTL_SYSOSC_FREQ;

// The system oscillator at DL_SYSCTL_SYSOSC_FREQ_BASE; MCLK, the CPU clock, runs from it.
#define PLATFORM_SYSOSC_BASE_HZ 24000000u

// MCLK divider field value: divide by (value + 1); 0 leaves MCLK undivided.
typedef enum {
    DL_SYSCTL_MCLK_DIVIDER_DISABLE = 0,
    DL_SYSCTL_MCLK_DIVIDER_2 = 1,
    DL_SYSCTL_MCLK_DIVIDER_4 = 3,
    DL_SYSCTL_MCLK_DIVIDER_8 = 7,
    DL_SYSCTL_MCLK_DIVIDER_16 = 15
} DL_SYSCTL_MCLK_DIVIDER;

// Sets the brown-out reset threshold and applies it.
void DL_SYSCTL_setBORThreshold(DL_SYSCTL_BOR_THRESHOLD_LEVEL level);
// Selects the frequency of the internal system oscillator.
void DL_SYSCTL_setSYSOSCFreq(DL_SYSCTL_SYSOSC_FREQ freq);
// Sets the divider between the system oscillator and MCLK, the CPU clock.
void DL_SYSCTL_setMCLKDivider(DL_SYSCTL_MCLK_DIVIDER divider);

#ifdef __cplusplus
}
#endif

#endif
