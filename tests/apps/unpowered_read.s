@ An image whose first peripheral access is one the part forbids, a read of UART0's baud divisor
@ before the UART is powered, with more of the same block after it; then a spin.
    .syntax unified
    .cpu cortex-m0plus
    .thumb
    .text

vectors:
    .word 0x20000400
    .word Reset_Handler
    .word Default_Handler
    .word Default_Handler

    .type Default_Handler, %function
    .thumb_func
Default_Handler:
    b Default_Handler

    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    ldr r0, =0x40109110
    .global unpowered_read
unpowered_read:
    ldr r1, [r0]
    .global after_read
after_read:
    movs r2, #7
    .global spin
spin:
    b spin
    .size Reset_Handler, . - Reset_Handler
