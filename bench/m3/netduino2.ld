/* The benchmark image on qemu's netduino2 machine: 1 MB flash at 0x08000000 (the
 * image starts there, no boot loader), 128 KB RAM at 0x20000000. The firmware's
 * settings page address (0x0807F800) lies inside this flash and reads as erased-to-0
 * flash, so the settings load falls back on the built-in values. */
ENTRY(Reset_Handler)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 1M
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
    APB2  (rw)  : ORIGIN = 0x20010000, LENGTH = 16K  /* the STM32F103's APB2 block, moved */
    DMA2  (rw)  : ORIGIN = 0x20014000, LENGTH = 1K   /* its DMA2 controller, moved */
    STACK (rw)  : ORIGIN = 0x20014400, LENGTH = 47K
}

/* run_bench.py moves the image's addresses 0x40010000..0x40013FFF (AFIO, EXTI,
 * GPIOA..G, ADC, TIM1, SPI1, TIM8, USART1) to the same offsets here: netduino2 has
 * other devices there, and in RAM the counting plugin sees the values stored to the
 * pins and the harness reads TIM8's period and feeds USART1. DMA2 (0x40020400) is
 * moved to DMA2 below, where the plugin reads the step falls' channels. */
_estack = ORIGIN(STACK) + LENGTH(STACK);

SECTIONS
{
    .isr_vector : { KEEP(*(.isr_vector)) } > FLASH
    .text :
    {
        *(.text .text.*)
        KEEP(*(.init)) KEEP(*(.fini))
    } > FLASH
    .rodata : { . = ALIGN(4); *(.rodata .rodata.*) . = ALIGN(4); } > FLASH
    .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH
    .init_array :
    {
        . = ALIGN(4);
        PROVIDE_HIDDEN(__preinit_array_start = .);
        PROVIDE_HIDDEN(__preinit_array_end = .);
        PROVIDE_HIDDEN(__init_array_start = .);
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array*))
        PROVIDE_HIDDEN(__init_array_end = .);
        PROVIDE_HIDDEN(__fini_array_start = .);
        PROVIDE_HIDDEN(__fini_array_end = .);
    } > FLASH

    _sidata = LOADADDR(.data);
    .data : { . = ALIGN(4); _sdata = .; *(.data .data.*) *(.ramfunc) . = ALIGN(4); _edata = .; } > RAM AT > FLASH
    __image_end = LOADADDR(.data) + SIZEOF(.data);  /* the flash layer refuses writes below it */
    .bss (NOLOAD) : { . = ALIGN(4); _sbss = .; *(.bss .bss.*) *(COMMON) . = ALIGN(4); _ebss = .; } > RAM
    .apb2 (NOLOAD) : { bench_apb2 = .; . = . + LENGTH(APB2); } > APB2
    .dma2 (NOLOAD) : { bench_dma2 = .; . = . + LENGTH(DMA2); } > DMA2
    .ARM.attributes 0 : { *(.ARM.attributes) }
}

ASSERT(bench_apb2 == 0x20010000, "the moved APB2 block must lie at 0x20010000")
ASSERT(bench_dma2 == 0x20014000, "the moved DMA2 block must lie at 0x20014000")
