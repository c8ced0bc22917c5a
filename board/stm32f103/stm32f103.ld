/* STM32F103 high density: 512 KB flash, 64 KB RAM.
 * The first 8 KB of flash belong to the boot loader; the image starts behind it
 * with its vector table. The last 2 KB page holds the settings and is not part of
 * the image. The stack grows down from the top of RAM; STACK_RESERVE bytes above
 * the last static variable must stay free for it, or the link fails. */
ENTRY(Reset_Handler)

BOOTLOADER_BYTES = 0x2000;
SETTINGS_PAGE    = 0x0807F800;
STACK_RESERVE    = 0x1000;
STACK_GUARD      = 256;     /* MPU region: a power of two of at least 32, aligned to its size */

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000 + 0x2000, LENGTH = 0x0807F800 - (0x08000000 + 0x2000)
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}

_estack = ORIGIN(RAM) + LENGTH(RAM);

SECTIONS
{
    .isr_vector :
    {
        KEEP(*(.isr_vector))
    } > FLASH

    .text :
    {
        *(.text .text.*)
        *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
        KEEP(*(.init)) KEEP(*(.fini))
    } > FLASH

    .rodata :
    {
        . = ALIGN(4);
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > FLASH

    .preinit_array :
    {
        . = ALIGN(4);
        PROVIDE_HIDDEN(__preinit_array_start = .);
        KEEP(*(.preinit_array*))
        PROVIDE_HIDDEN(__preinit_array_end = .);
    } > FLASH
    .init_array :
    {
        . = ALIGN(4);
        PROVIDE_HIDDEN(__init_array_start = .);
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array*))
        PROVIDE_HIDDEN(__init_array_end = .);
    } > FLASH
    .fini_array :
    {
        . = ALIGN(4);
        PROVIDE_HIDDEN(__fini_array_start = .);
        KEEP(*(SORT(.fini_array.*)))
        KEEP(*(.fini_array*))
        PROVIDE_HIDDEN(__fini_array_end = .);
        . = ALIGN(4);
    } > FLASH

    _sidata = LOADADDR(.data);
    .data :
    {
        . = ALIGN(4);
        _sdata = .;
        *(.data .data.*)
        . = ALIGN(4);
        _edata = .;
    } > RAM AT > FLASH
    __image_end = LOADADDR(.data) + SIZEOF(.data);

    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        _sbss = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        _ebss = .;
    } > RAM

    /* A no-access guard (MPU region) between the static data and the stack. */
    .stack_guard (NOLOAD) :
    {
        . = ALIGN(STACK_GUARD);
        _stack_guard = .;
        . += STACK_GUARD;
    } > RAM
    /* Nothing may be placed after the guard: the rest of RAM is the stack. */
    _stack_limit = _stack_guard + STACK_GUARD;

    .ARM.attributes 0 : { *(.ARM.attributes) }
}

ASSERT(__image_end <= SETTINGS_PAGE, "image overlaps the settings page")
ASSERT(_estack - _stack_limit >= STACK_RESERVE, "less than STACK_RESERVE bytes of RAM left for the stack")
ASSERT(ORIGIN(FLASH) == 0x08000000 + BOOTLOADER_BYTES, "image must start behind the boot loader")
ASSERT(g_vector_table == ORIGIN(FLASH), "vector table must open the image")
