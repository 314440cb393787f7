@ An image that loads from an address where the part has nothing, as its start-up code would run it:
@ the vector table's fault handlers are aliases of one endless Default_Handler, the first alias at
@ its address not the HardFault's.
    .syntax unified
    .cpu cortex-m0plus
    .thumb
    .text

vectors:
    .word 0x20000400
    .word Reset_Handler
    .word NMI_Handler
    .word HardFault_Handler

    .global Default_Handler
    .type Default_Handler, %function
    .thumb_func
Default_Handler:
    b Default_Handler
    .size Default_Handler, . - Default_Handler

    .global TIMA0_IRQHandler, NMI_Handler, HardFault_Handler
    .type TIMA0_IRQHandler, %function
    .type NMI_Handler, %function
    .type HardFault_Handler, %function
    .thumb_set TIMA0_IRQHandler, Default_Handler
    .thumb_set NMI_Handler, Default_Handler
    .thumb_set HardFault_Handler, Default_Handler

    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    movs r0, #7
    ldr r3, =0x30000000
    .global fault_load
fault_load:
    ldr r1, [r3]
    b .
    .size Reset_Handler, . - Reset_Handler
