// GPIO port and pin multiplexer operations the firmware calls.
#ifndef PLATFORM_GPIO_H
#define PLATFORM_GPIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opaque register block of one GPIO port; only the implementation knows its layout.
typedef struct GPIO_Regs GPIO_Regs;

// The one GPIO port of the part.
extern GPIO_Regs *const GPIOA;

// Pin-multiplexer entries: entry n serves port pin PA(n-1).
typedef enum {
    IOMUX_PINCM1 = 1,
    IOMUX_PINCM2,
    IOMUX_PINCM3,
    IOMUX_PINCM4,
    IOMUX_PINCM5,
    IOMUX_PINCM6,
    IOMUX_PINCM7,
    IOMUX_PINCM8,
    IOMUX_PINCM9,
    IOMUX_PINCM10,
    IOMUX_PINCM11,
    IOMUX_PINCM12,
    IOMUX_PINCM13,
    IOMUX_PINCM14,
    IOMUX_PINCM15,
    IOMUX_PINCM16,
    IOMUX_PINCM17,
    IOMUX_PINCM18,
    IOMUX_PINCM19,
    IOMUX_PINCM20,
    IOMUX_PINCM21,
    IOMUX_PINCM22,
    IOMUX_PINCM23,
    IOMUX_PINCM24,
    IOMUX_PINCM25,
    IOMUX_PINCM26,
    IOMUX_PINCM27,
    IOMUX_PINCM28,
    IOMUX_PINCM29
} IOMUX_PINCM;

// Pin masks of port A: bit k is PAk.
#define DL_GPIO_PIN_2 (UINT32_C(1) << 2)
#define DL_GPIO_PIN_4 (UINT32_C(1) << 4)
#define DL_GPIO_PIN_11 (UINT32_C(1) << 11)
#define DL_GPIO_PIN_17 (UINT32_C(1) << 17)
#define DL_GPIO_PIN_18 (UINT32_C(1) << 18)
#define DL_GPIO_PIN_23 (UINT32_C(1) << 23)
#define DL_GPIO_PIN_26 (UINT32_C(1) << 26)
#define DL_GPIO_PIN_27 (UINT32_C(1) << 27)
#define DL_GPIO_PIN_28 (UINT32_C(1) << 28)

// Puts the port back into its reset state.
void DL_GPIO_reset(GPIO_Regs *gpio);
// Powers the port; its registers respond after a 16-cycle settling wait.
void DL_GPIO_enablePower(GPIO_Regs *gpio);
// Connects pin `pincm` to peripheral output function `function`.
void DL_GPIO_initPeripheralOutputFunction(uint32_t pincm, uint32_t function);
// Connects pin `pincm` to peripheral function `function` with its input enabled.
void DL_GPIO_initPeripheralInputFunction(uint32_t pincm, uint32_t function);
// Connects pin `pincm` to the GPIO port as a digital output (driver still off).
void DL_GPIO_initDigitalOutput(uint32_t pincm);
// Sets the output latch of the pins in `pins` high.
void DL_GPIO_setPins(GPIO_Regs *gpio, uint32_t pins);
// Switches on the output drivers of the pins in `pins`.
void DL_GPIO_enableOutput(GPIO_Regs *gpio, uint32_t pins);

#ifdef __cplusplus
}
#endif

#endif
