// Reset entry, vector table and the boot routine that brings the statics up before main.
#include <stdint.h>

// Symbols of the linker script: stack top and the bounds of the statics.
extern "C" {
extern const uint32_t __stack_top[];
extern uint8_t __data_start[];
extern uint8_t __data_end[];
extern const uint8_t __data_load[];
extern uint8_t __bss_start[];
extern uint8_t __bss_end[];
}

int main();

extern "C" {

void Reset_Handler();
[[noreturn]] __attribute__((used)) void startFirmware();

// Traps every exception that has no handler of its own: a branch to itself.
__attribute__((naked, noreturn)) void Default_Handler() { __asm volatile("b ."); }

// A strong definition of any of these names elsewhere takes the slot; such a handler returns,
// so the aliases rightly lack Default_Handler's noreturn.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-attributes"
void NMI_Handler() __attribute__((weak, alias("Default_Handler")));
void HardFault_Handler() __attribute__((weak, alias("Default_Handler")));
void SVC_Handler() __attribute__((weak, alias("Default_Handler")));
void PendSV_Handler() __attribute__((weak, alias("Default_Handler")));
void SysTick_Handler() __attribute__((weak, alias("Default_Handler")));
void GROUP0_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void GPIOA_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void TIMG8_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void ADC0_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void SPI0_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void UART0_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void TIMG14_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void TIMA0_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void I2C0_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void DMA_IRQHandler() __attribute__((weak, alias("Default_Handler")));
#pragma GCC diagnostic pop

// Word 0 is the initial stack pointer, words 1 to 47 the exception and interrupt entries
// (interrupt n at word 16 + n); unused entries are 0.
struct VectorTable {
    const void *stackTop;
    void (*entries[47])();
};

__attribute__((section(".vectors"), used)) extern const VectorTable interruptVectors = {
    __stack_top,
    {
        Reset_Handler,                                                            // 1  reset
        NMI_Handler,                                                              // 2  NMI
        HardFault_Handler,                                                        // 3  HardFault
        nullptr,           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 4-10
        SVC_Handler,                                                              // 11 SVCall
        nullptr,           nullptr,                                               // 12-13
        PendSV_Handler,                                                           // 14 PendSV
        SysTick_Handler,                                                          // 15 SysTick
        GROUP0_IRQHandler,                                                        // 16 IRQ 0
        GPIOA_IRQHandler,                                                         // 17 IRQ 1
        TIMG8_IRQHandler,                                                         // 18 IRQ 2
        nullptr,                                                                  // 19
        ADC0_IRQHandler,                                                          // 20 IRQ 4
        nullptr,           nullptr, nullptr, nullptr,                             // 21-24
        SPI0_IRQHandler,                                                          // 25 IRQ 9
        nullptr,           nullptr, nullptr, nullptr, nullptr,                    // 26-30
        UART0_IRQHandler,                                                         // 31 IRQ 15
        TIMG14_IRQHandler,                                                        // 32 IRQ 16
        nullptr,                                                                  // 33
        TIMA0_IRQHandler,                                                         // 34 IRQ 18
        nullptr,           nullptr, nullptr, nullptr, nullptr,                    // 35-39
        I2C0_IRQHandler,                                                          // 40 IRQ 24
        nullptr,           nullptr, nullptr, nullptr, nullptr, nullptr,           // 41-46
        DMA_IRQHandler,                                                           // 47 IRQ 31
    },
};

// The stack pointer is set again here (not only by the core from word 0) so that a debugger
// starting at the entry point gets the same stack. BL for its range: startFirmware never returns.
__attribute__((naked, noreturn)) void Reset_Handler()
{
    __asm volatile(
        "ldr r0, =__stack_top\n"
        "mov sp, r0\n"
        "bl startFirmware\n"
        ".ltorg\n");
}

// Initial values of the statics from flash, the zero-initialised rest cleared, then main.
// Byte loops, so that no padding to whole words sits between or after the statics.
void startFirmware()
{
    const uint8_t *from = __data_load;
    // Each pair of linker symbols bounds one region, so comparing them is sound.
    // cppcheck-suppress comparePointers
    for (uint8_t *to = __data_start; to < __data_end; ++to, ++from) *to = *from;
    // cppcheck-suppress comparePointers
    for (uint8_t *to = __bss_start; to < __bss_end; ++to) *to = 0;
    main();
    for (;;) __asm volatile("");
}

}  // extern "C"
