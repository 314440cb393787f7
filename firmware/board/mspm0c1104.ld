/* Memory layout of the MSPM0C1104: 16 KB flash from 0, 1 KB SRAM from 0x20000000.
 * Flash: vector table, code, constants, then the initial values of the initialised statics.
 * SRAM: zeroed statics, initialised statics, free space, and the stack growing down from the top. */

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 16K
  SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 1K
}

/* The memories' sizes as symbols, for the footprint report to read from the image. */
__flash_length = LENGTH(FLASH);
__sram_length = LENGTH(SRAM);

/* Bytes kept free below the stack top: the deepest call chain the stack report measures
 * (scripts/footprint.py: 144 bytes with link-time optimisation, 160 without) plus the 32 bytes
 * a fault's exception frame pushes on top of it. The report fails the build if they exceed it. */
__stack_reserve = 192;
__stack_top = ORIGIN(SRAM) + LENGTH(SRAM);
__stack_limit = __stack_top - __stack_reserve;

ENTRY(Reset_Handler)

SECTIONS
{
  .vectors ORIGIN(FLASH) :
  {
    KEEP(*(.vectors))
  } > FLASH

  .text :
  {
    *(.text .text.*)
  } > FLASH

  .rodata :
  {
    *(SORT_BY_ALIGNMENT(.rodata) SORT_BY_ALIGNMENT(.rodata.*))
  } > FLASH

  /* The boot routine runs no constructors: a static that needs one is caught here. */
  .init_array :
  {
    *(.preinit_array* .init_array* .ctors*)
  } > FLASH

  /* Statics from the bottom of SRAM, each region sorted by alignment so that padding is only
   * where alignment needs it: first the zeroed ones, cleared by the boot routine... */
  .bss (NOLOAD) :
  {
    __statics_start = .;
    __bss_start = .;
    *(SORT_BY_ALIGNMENT(.bss) SORT_BY_ALIGNMENT(.bss.*) COMMON)
    __bss_end = .;
  } > SRAM

  /* ...then the initialised ones, copied from their initial values in flash. */
  .data :
  {
    __data_start = .;
    *(SORT_BY_ALIGNMENT(.data) SORT_BY_ALIGNMENT(.data.*))
    __data_end = .;
  } > SRAM AT > FLASH
  __data_load = LOADADDR(.data);

  __statics_end = .;
  __flash_end = __data_load + SIZEOF(.data);

  /* Nothing unwinds and nothing is torn down. */
  /DISCARD/ :
  {
    *(.fini_array* .dtors* .ARM.exidx* .ARM.extab* .gnu.linkonce.armexidx.*)
  }

  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}

ASSERT(ADDR(.vectors) == 0 && SIZEOF(.vectors) == 192,
       "the 48-word vector table must open the flash at address 0")
ASSERT(SIZEOF(.init_array) == 0,
       "a static needs a constructor at run time, which nothing runs: make it constant-initialised")
ASSERT(__flash_end <= ORIGIN(FLASH) + LENGTH(FLASH), "image does not fit the 16 KB flash")
ASSERT(__statics_end + __stack_reserve <= __stack_top,
       "statics plus stack reserve exceed the 1 KB SRAM: shrink the statics or the reserve")
