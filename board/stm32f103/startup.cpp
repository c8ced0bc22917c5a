// Reset path, clock set-up, vector table and the safe-output path of the faults.
//
// The image sits behind an 8 KB boot loader: it is linked at flash base + 0x2000,
// its vector table comes first there, and the boot loader enters it through the
// reset vector of that table.
#include "board.h"

using namespace stm32;

extern "C" {
// Linker script symbols.
extern uint32_t _estack;
extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss;
extern uint8_t _stack_guard[], _stack_limit[];

void __libc_init_array();
int main();
void SystemInit();
void Reset_Handler();
void Default_Handler();
}

// ---------------------------------------------------------------- clocks
template <class Ready>
static void wait_until(Ready ready) {
    while (!ready()) board_wait();
}

// HSE 8 MHz, PLL x9 -> 72 MHz SYSCLK/HCLK, APB2 72 MHz, APB1 36 MHz, ADC 9 MHz,
// flash 2 wait states with prefetch. Runs from reset and may be called again: when
// the clock tree already runs as wanted it is left alone (the PLL may not be changed
// while it drives the core). A crystal that never starts leaves the chip waiting
// here with every pin still an input, so no heater can switch on; running on the
// internal oscillator instead would give a wrong baud rate and wrong timer rates.
void SystemInit() {
    RccRegs &r = RCC();
    constexpr uint32_t wanted = regval::rcc_cfgr() | rcc::CFGR_SWS_PLL | rcc::CFGR_SW_PLL;
    constexpr uint32_t fields = 0x003FFFFFu;  // PLLMUL..SW, below USBPRE/MCO
    if ((r.CFGR & fields) == wanted && (r.CR & rcc::CR_PLLRDY)) return;

    // HSI stays on: the flash interface needs it to erase and program.
    r.CR |= rcc::CR_HSION;
    wait_until([&] { return (r.CR & rcc::CR_HSIRDY) != 0; });
    r.CFGR &= ~rcc::CFGR_SW_MASK;  // run from HSI while the PLL is rebuilt
    wait_until([&] { return (r.CFGR & rcc::CFGR_SWS_MASK) == 0; });
    r.CR &= ~(rcc::CR_PLLON | rcc::CR_CSSON | rcc::CR_HSEBYP);
    r.CIR = 0x009F0000u;  // clear the ready flags, no clock interrupts

    r.CR |= rcc::CR_HSEON;
    wait_until([&] { return (r.CR & rcc::CR_HSERDY) != 0; });
    FLASHR().ACR = regval::flash_acr(regval::HCLK_HZ);  // before the clock goes up
    r.CFGR = regval::rcc_cfgr();
    r.CR |= rcc::CR_PLLON;
    wait_until([&] { return (r.CR & rcc::CR_PLLRDY) != 0; });
    r.CFGR = regval::rcc_cfgr() | rcc::CFGR_SW_PLL;
    wait_until([&] { return (r.CFGR & rcc::CFGR_SWS_MASK) == rcc::CFGR_SWS_PLL; });
}

// ---------------------------------------------------------------- stack guard
// The stack grows down towards the static data. A no-access MPU region between
// them (size and place from the linker script) turns an overflow into a memory-management fault
// (outputs safe, halt, watchdog reset) instead of silent corruption of the firmware's globals. The
// hard fault handler runs with the MPU off, so it still works on the spent stack. Parts without an
// MPU report no regions and run without the guard.
static void stack_guard_enable() {
    MpuRegs &m = MPU();
    if ((m.TYPE & mpu::TYPE_DREGION_MASK) == 0) return;
    m.RNR = 0;
    m.RBAR = reinterpret_cast<uintptr_t>(_stack_guard) | mpu::RBAR_VALID;
    m.RASR = regval::mpu_rasr_no_access(uint32_t(_stack_limit - _stack_guard));
    m.CTRL = mpu::CTRL_PRIVDEFENA | mpu::CTRL_ENABLE;  // the default map elsewhere
    __asm volatile("dsb\n\tisb" ::: "memory");
}

// ---------------------------------------------------------------- reset
void Reset_Handler() {
    for (uint32_t *src = &_sidata, *dst = &_sdata; dst < &_edata;) *dst++ = *src++;
    for (uint32_t *dst = &_sbss; dst < &_ebss;) *dst++ = 0;
    SystemInit();
    // Memory-management, bus and usage faults get their own handlers instead of
    // all escalating to the hard fault; each of them makes the outputs safe.
    SCB().SHCSR |= scb::SHCSR_MEMFAULTENA | scb::SHCSR_BUSFAULTENA | scb::SHCSR_USGFAULTENA;
    stack_guard_enable();
    __libc_init_array();  // C++ static constructors
    main();
    for (;;) {
    }
}

// The C library's constructor walk calls these; the image has no crt files.
extern "C" void _init() {}
extern "C" void _fini() {}

// ---------------------------------------------------------------- safe outputs
// Heaters off, fans on, whatever state the firmware died in. The heater pins stop
// being timer outputs (a running TIM3 with a stale compare would keep heating) and
// become plain outputs driven low; the compares are zeroed as well, in case the pins
// are given back to the timer. The level is written before the mode, so a pin never
// drives high for an instant. Interrupts stay off from here on.
constexpr Pin FAULT_HEATER_PINS[] = {PB0, PB1, PB4, PB5};
constexpr Pin FAULT_FAN_PINS[] = {PB7, PB8, PB9};
constexpr uint8_t HEATER_TIMER_CHANNELS = 4;

void board_fault_outputs_safe() {
    __asm volatile("cpsid i" ::: "memory");
    RCC().APB2ENR |= rcc::APB2_IOPAEN << pin_port(PB0);  // port B clock, in case it was off
    for (uint8_t ch = 1; ch <= HEATER_TIMER_CHANNELS; ++ch) timer_set_compare(Timer::TIM3, ch, 0);
    for (Pin p : FAULT_HEATER_PINS) {
        pin_reset(p);
        pin_mode(p, PinMode::OUT_PP_2MHZ);
    }
    for (Pin p : FAULT_FAN_PINS) {
        pin_set(p);
        pin_mode(p, PinMode::OUT_PP_2MHZ);
    }
}

// An interrupt that was never enabled, or a fault whose handler the firmware does
// not define: outputs safe, then stop. The watchdog (once started) restarts the chip.
void Default_Handler() {
    board_fault_outputs_safe();
    for (;;) {
    }  // deliberately unfed: the watchdog restarts the chip
}

// ---------------------------------------------------------------- vector table
// Every handler the firmware does not define falls back to Default_Handler.
#define WEAK_HANDLER(name) extern "C" void name() __attribute__((weak, alias("Default_Handler")));
WEAK_HANDLER(NMI_Handler)
WEAK_HANDLER(HardFault_Handler)
WEAK_HANDLER(MemManage_Handler)
WEAK_HANDLER(BusFault_Handler)
WEAK_HANDLER(UsageFault_Handler)
WEAK_HANDLER(SVC_Handler)
WEAK_HANDLER(DebugMon_Handler)
WEAK_HANDLER(PendSV_Handler)
WEAK_HANDLER(SysTick_Handler)
#define STM32F103_IRQS(X)                                                                          \
    X(WWDG)                                                                                        \
    X(PVD) X(TAMPER) X(RTC) X(FLASH) X(RCC) X(EXTI0) X(EXTI1) X(EXTI2) X(EXTI3) X(EXTI4)           \
        X(DMA1_Channel1) X(DMA1_Channel2) X(DMA1_Channel3) X(DMA1_Channel4) X(DMA1_Channel5)       \
            X(DMA1_Channel6) X(DMA1_Channel7) X(ADC1_2) X(USB_HP_CAN1_TX) X(USB_LP_CAN1_RX0)       \
                X(CAN1_RX1) X(CAN1_SCE) X(EXTI9_5) X(TIM1_BRK) X(TIM1_UP) X(TIM1_TRG_COM)          \
                    X(TIM1_CC) X(TIM2) X(TIM3) X(TIM4) X(I2C1_EV) X(I2C1_ER) X(I2C2_EV) X(I2C2_ER) \
                        X(SPI1) X(SPI2) X(USART1) X(USART2) X(USART3) X(EXTI15_10) X(RTCAlarm)     \
                            X(USBWakeUp) X(TIM8_BRK) X(TIM8_UP) X(TIM8_TRG_COM) X(TIM8_CC) X(ADC3) \
                                X(FSMC) X(SDIO) X(TIM5) X(SPI3) X(UART4) X(UART5) X(TIM6) X(TIM7)  \
                                    X(DMA2_Channel1) X(DMA2_Channel2) X(DMA2_Channel3)             \
                                        X(DMA2_Channel4_5)
#define IRQ_WEAK(name) WEAK_HANDLER(name##_IRQHandler)
#define IRQ_ENTRY(name) name##_IRQHandler,
STM32F103_IRQS(IRQ_WEAK)

using Handler = void (*)();
struct VectorTable {
    uint32_t *initial_sp;
    Handler core[15];
    Handler irq[BOARD_IRQ_CHANNELS];
};

extern "C" __attribute__((section(".isr_vector"), used)) const VectorTable g_vector_table = {
    &_estack,
    {Reset_Handler, NMI_Handler, HardFault_Handler, MemManage_Handler, BusFault_Handler,
     UsageFault_Handler, nullptr, nullptr, nullptr, nullptr, SVC_Handler, DebugMon_Handler, nullptr,
     PendSV_Handler, SysTick_Handler},
    {STM32F103_IRQS(IRQ_ENTRY)},
};

static_assert(sizeof(VectorTable) == (16 + BOARD_IRQ_CHANNELS) * 4, "vector table size");
// The table's channel slots match the channel numbers board.h uses.
static_assert(offsetof(VectorTable, irq) / 4 + static_cast<unsigned>(Irq::TIM8_UP) == 60,
              "TIM8_UP is exception 60");
