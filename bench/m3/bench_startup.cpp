// Start-up of the benchmark image on qemu's netduino2: RAM initialised, interrupts
// masked for the whole run (every measured handler is called directly, so nothing
// may pre-empt it), C++ constructors, then the harness's main(). The firmware's
// fault handlers end in board_fault_outputs_safe, which here reports and exits.
#include <stddef.h>
#include <stdint.h>

#include "board.h"
#include "semihost.h"

extern "C" {
extern uint32_t _estack;
extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss;
void __libc_init_array();
int main();
void Reset_Handler();
void NMI_Handler();
void HardFault_Handler();
void MemManage_Handler();
void BusFault_Handler();
void UsageFault_Handler();
void SVC_Handler();
void DebugMon_Handler();
void PendSV_Handler();
void SysTick_Handler();
void _init() {}
void _fini() {}
}

// The pulse clock of the benchmark image (board/stm32f103/board_inline.h): the
// counting plugin keeps this word at the chip time of its cycle model. It holds
// BENCH_CLOCK_MAGIC until then, which the plugin checks when it first reaches the
// image's RAM (bench_ram_anchor).
volatile uint32_t board_bench_clock = BENCH_CLOCK_MAGIC;
// When the next measured interrupt is raised (its timer's update), in chip time;
// 0 for none. The plugin moves chip time forward to it and clears it.
volatile uint32_t bench_timeline;

// Run once from RAM, so that the plugin learns where the image's RAM lies in its
// own memory (the first instruction's host address).
extern "C" __attribute__((section(".ramfunc"), noinline, used)) void bench_ram_anchor() {
    __asm volatile("" ::: "memory");
}

// ---------------------------------------------------------------- semihosting
static uint32_t semihost_call(uint32_t op, const void *arg) {
    register uint32_t r0 __asm("r0") = op;
    register const void *r1 __asm("r1") = arg;
    __asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

constexpr uint32_t SYS_WRITE0 = 0x04;
constexpr uint32_t SYS_EXIT_EXTENDED = 0x20;
constexpr uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;

void semihost_puts(const char *text) { semihost_call(SYS_WRITE0, text); }

void semihost_exit(uint32_t status) {
    const uint32_t block[2] = {ADP_STOPPED_APPLICATION_EXIT, status};
    for (;;) semihost_call(SYS_EXIT_EXTENDED, block);
}

// ---------------------------------------------------------------- region markers
// Written in assembly so that the compiler can neither fold the two into one
// function nor drop them: each is one return instruction at its own address.
__asm__(
    ".section .text.bench_region_begin,\"ax\",%progbits\n"
    ".global bench_region_begin\n.type bench_region_begin,%function\n.thumb_func\n"
    "bench_region_begin:\n    bx lr\n.size bench_region_begin, .-bench_region_begin\n"
    ".section .text.bench_region_end,\"ax\",%progbits\n"
    ".global bench_region_end\n.type bench_region_end,%function\n.thumb_func\n"
    "bench_region_end:\n    bx lr\n.size bench_region_end, .-bench_region_end\n"
    ".section .text.bench_irq_begin,\"ax\",%progbits\n"
    ".global bench_irq_begin\n.type bench_irq_begin,%function\n.thumb_func\n"
    "bench_irq_begin:\n    bx lr\n.size bench_irq_begin, .-bench_irq_begin\n");

// ---------------------------------------------------------------- faults
// The firmware's fault handlers call this before they would halt.
void board_fault_outputs_safe() {
    semihost_puts("FAULT: the firmware entered a fault handler\n");
    semihost_exit(3);
}

extern "C" void Reset_Handler() {
    __asm volatile("cpsid i" ::: "memory");
    for (uint32_t *src = &_sidata, *dst = &_sdata; dst < &_edata;) *dst++ = *src++;
    for (uint32_t *dst = &_sbss; dst < &_ebss;) *dst++ = 0;
    __libc_init_array();
    void (*volatile anchor)() = bench_ram_anchor;
    anchor();
    semihost_exit(static_cast<uint32_t>(main()));
}

using Handler = void (*)();
struct VectorTable {
    uint32_t *initial_sp;
    Handler core[15];
};
extern "C" __attribute__((section(".isr_vector"), used)) const VectorTable g_vector_table = {
    &_estack,
    {Reset_Handler, NMI_Handler, HardFault_Handler, MemManage_Handler, BusFault_Handler,
     UsageFault_Handler, nullptr, nullptr, nullptr, nullptr, SVC_Handler, DebugMon_Handler, nullptr,
     PendSV_Handler, SysTick_Handler},
};
