// The time base on the part: a busy wait counted in CPU cycles.
#include "platform/delay.h"

/*
 * One pass of the loop is SUBS (1) + NOP (1) + taken BCS (2) = 4 cycles; the last pass falls
 * through in 3. With the leading SUBS and the BX the loop makes floor((c - 2) / 4) + 1 passes and
 * spends 4 * passes + 2 cycles. Naked and out of line so that no compiler-made prologue, epilogue
 * or inlining changes the count; the carry flag ends the loop once the count would go below zero.
 */
extern "C" __attribute__((naked, noinline, used)) void DL_Common_delayCycles(uint32_t cycles)
{
    (void)cycles;
    __asm volatile(
        ".syntax unified\n"
        "    subs r0, #2\n"
        "1:  subs r0, #4\n"
        "    nop\n"
        "    bcs 1b\n"
        "    bx lr\n");
}
