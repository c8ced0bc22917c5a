// STM32F103 (high density) register map: the blocks and bits this firmware uses.
//
// Addresses and bit positions are written from the chip's reference manual. Each
// block is a struct laid over its base address; every register is volatile. Only
// the target build includes this header (it dereferences fixed addresses).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "reg_values.h"

namespace stm32 {

using reg32 = volatile uint32_t;

// ------------------------------------------------------------ base addresses
constexpr uintptr_t TIM3_BASE = 0x40000400u;
constexpr uintptr_t TIM4_BASE = 0x40000800u;
constexpr uintptr_t TIM5_BASE = 0x40000C00u;
constexpr uintptr_t TIM6_BASE = 0x40001000u;
constexpr uintptr_t SPI2_BASE = 0x40003800u;
constexpr uintptr_t IWDG_BASE = 0x40003000u;
// The APB2 block. The Cortex-M3 benchmark image (bench/m3) has it in RAM, where its
// counting plugin sees the values stored to the pins: its build sets BOARD_APB2_BASE.
#if defined(BOARD_APB2_BASE)
constexpr uintptr_t APB2_BASE = BOARD_APB2_BASE;
#else
constexpr uintptr_t APB2_BASE = 0x40010000u;
#endif
constexpr uintptr_t AFIO_BASE = APB2_BASE + 0x0000u;
constexpr uintptr_t EXTI_BASE = APB2_BASE + 0x0400u;
constexpr uintptr_t GPIOA_BASE = APB2_BASE + 0x0800u;  // ports A..E follow every 0x400
constexpr uintptr_t GPIO_STRIDE = 0x400u;
constexpr uintptr_t ADC1_BASE = APB2_BASE + 0x2400u;
constexpr uintptr_t TIM8_BASE = APB2_BASE + 0x3400u;
constexpr uintptr_t USART1_BASE = APB2_BASE + 0x3800u;
constexpr uintptr_t SDIO_BASE = 0x40018000u;
constexpr uintptr_t DMA1_BASE = 0x40020000u;
// DMA2 (the step falls' channels and SDIO's): the benchmark image has it in RAM too,
// where its counting plugin reads the channels' set-up (BOARD_DMA2_BASE).
#if defined(BOARD_DMA2_BASE)
constexpr uintptr_t DMA2_BASE = BOARD_DMA2_BASE;
#else
constexpr uintptr_t DMA2_BASE = 0x40020400u;
#endif
constexpr uintptr_t RCC_BASE = 0x40021000u;
constexpr uintptr_t FLASH_R_BASE = 0x40022000u;
constexpr uintptr_t SYSTICK_BASE = 0xE000E010u;
constexpr uintptr_t NVIC_BASE = 0xE000E100u;
constexpr uintptr_t SCB_BASE = 0xE000ED00u;
constexpr uintptr_t MPU_BASE = 0xE000ED90u;
constexpr uintptr_t DBGMCU_CR_ADDR = 0xE0042004u;
constexpr uintptr_t DWT_BASE = 0xE0001000u;
constexpr uintptr_t DEMCR_ADDR = 0xE000EDFCu;

// ------------------------------------------------------------ RCC
struct RccRegs {
    reg32 CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR;
};
namespace rcc {
constexpr uint32_t CR_HSION = 1u << 0, CR_HSIRDY = 1u << 1, CR_HSEON = 1u << 16,
                   CR_HSERDY = 1u << 17, CR_HSEBYP = 1u << 18, CR_CSSON = 1u << 19,
                   CR_PLLON = 1u << 24, CR_PLLRDY = 1u << 25;
constexpr uint32_t CFGR_SW_MASK = 3u << 0, CFGR_SWS_MASK = 3u << 2;
constexpr uint32_t CFGR_SW_PLL = 2u << 0, CFGR_SWS_PLL = 2u << 2;
constexpr uint32_t AHBENR_DMA1EN = 1u << 0, AHBENR_DMA2EN = 1u << 1, AHBENR_SDIOEN = 1u << 10;
constexpr uint32_t APB2_AFIOEN = 1u << 0, APB2_IOPAEN = 1u << 2,  // port n: bit 2 + n
    APB2_ADC1EN = 1u << 9, APB2_TIM8EN = 1u << 13, APB2_USART1EN = 1u << 14;
constexpr uint32_t APB1_TIM3EN = 1u << 1, APB1_TIM4EN = 1u << 2, APB1_TIM5EN = 1u << 3,
                   APB1_TIM6EN = 1u << 4, APB1_SPI2EN = 1u << 14;
constexpr uint32_t CSR_LSION = 1u << 0, CSR_LSIRDY = 1u << 1;
}  // namespace rcc

// ------------------------------------------------------------ FLASH interface
struct FlashRegs {
    reg32 ACR, KEYR, OPTKEYR, SR, CR, AR, RESERVED, OBR, WRPR;
};
namespace flash {
constexpr uint32_t KEY1 = 0x45670123u, KEY2 = 0xCDEF89ABu;
constexpr uint32_t SR_BSY = 1u << 0, SR_PGERR = 1u << 2, SR_WRPRTERR = 1u << 4, SR_EOP = 1u << 5;
constexpr uint32_t CR_PG = 1u << 0, CR_PER = 1u << 1, CR_STRT = 1u << 6, CR_LOCK = 1u << 7;
}  // namespace flash

// ------------------------------------------------------------ GPIO, AFIO, EXTI
struct GpioRegs {
    reg32 CRL, CRH, IDR, ODR, BSRR, BRR, LCKR;
};
struct AfioRegs {
    reg32 EVCR, MAPR, EXTICR[4], RESERVED, MAPR2;
};
namespace afio {
constexpr uint32_t MAPR_TIM3_REMAP_MASK = 3u << 10, MAPR_TIM3_REMAP_PARTIAL = 2u << 10;
constexpr uint32_t MAPR_SWJ_MASK = 7u << 24, MAPR_SWJ_JTAG_OFF_SWD_ON = 2u << 24;
}  // namespace afio
struct ExtiRegs {
    reg32 IMR, EMR, RTSR, FTSR, SWIER, PR;
};

// ------------------------------------------------------------ NVIC, SCB, SysTick
struct NvicRegs {
    reg32 ISER[8];
    uint32_t RESERVED0[24];
    reg32 ICER[8];
    uint32_t RESERVED1[24];
    reg32 ISPR[8];
    uint32_t RESERVED2[24];
    reg32 ICPR[8];
    uint32_t RESERVED3[24];
    reg32 IABR[8];
    uint32_t RESERVED4[56];
    volatile uint8_t IPR[240];
};
struct ScbRegs {
    reg32 CPUID, ICSR, VTOR, AIRCR, SCR, CCR;
    volatile uint8_t SHPR[12];
    reg32 SHCSR, CFSR, HFSR, DFSR, MMFAR, BFAR, AFSR;
};
namespace scb {
constexpr uint32_t AIRCR_VECTKEY = 0x05FAu << 16, AIRCR_VECTKEY_MASK = 0xFFFFu << 16;
constexpr uint32_t AIRCR_PRIGROUP_MASK = 7u << 8, AIRCR_SYSRESETREQ = 1u << 2;
constexpr uint32_t SHCSR_MEMFAULTENA = 1u << 16, SHCSR_BUSFAULTENA = 1u << 17,
                   SHCSR_USGFAULTENA = 1u << 18;
constexpr uint32_t CCR_DIV_0_TRP = 1u << 4;
}  // namespace scb
struct MpuRegs {
    reg32 TYPE, CTRL, RNR, RBAR, RASR;
};
namespace mpu {
constexpr uint32_t TYPE_DREGION_MASK = 0xFFu << 8;
constexpr uint32_t CTRL_ENABLE = 1u << 0, CTRL_PRIVDEFENA = 1u << 2;
constexpr uint32_t RBAR_VALID = 1u << 4;
}  // namespace mpu
struct SysTickRegs {
    reg32 CTRL, LOAD, VAL, CALIB;
};
namespace systick {
constexpr uint32_t CTRL_ENABLE = 1u << 0, CTRL_TICKINT = 1u << 1, CTRL_CLKSOURCE = 1u << 2,
                   CTRL_COUNTFLAG = 1u << 16;
}

// ------------------------------------------------------------ timers
// General-purpose (TIM3/4/5), basic (TIM6) and advanced (TIM8) timers share this
// layout; registers a kind lacks read as zero and ignore writes.
struct TimRegs {
    reg32 CR1, CR2, SMCR, DIER, SR, EGR, CCMR1, CCMR2, CCER, CNT, PSC, ARR, RCR;
    reg32 CCR[4];
    reg32 BDTR, DCR, DMAR;
};
namespace tim {
constexpr uint32_t CR1_CEN = 1u << 0, CR1_URS = 1u << 2, CR1_ARPE = 1u << 7;
constexpr uint32_t CR2_CCDS = 1u << 3;  // 1: compare DMA requests on updates instead
constexpr uint32_t DIER_UIE = 1u << 0;
constexpr uint32_t SR_UIF = 1u << 0;
constexpr uint32_t EGR_UG = 1u << 0;
constexpr uint32_t BDTR_MOE = 1u << 15;
}  // namespace tim

// ------------------------------------------------------------ ADC1, DMA1
struct AdcRegs {
    reg32 SR, CR1, CR2, SMPR1, SMPR2, JOFR[4], HTR, LTR, SQR1, SQR2, SQR3, JSQR, JDR[4], DR;
};
namespace adc {
constexpr uint32_t CR1_SCAN = 1u << 8;
constexpr uint32_t CR2_ADON = 1u << 0, CR2_CONT = 1u << 1, CR2_CAL = 1u << 2, CR2_RSTCAL = 1u << 3,
                   CR2_DMA = 1u << 8, CR2_ALIGN_LEFT = 1u << 11, CR2_EXTSEL_SWSTART = 7u << 17,
                   CR2_EXTTRIG = 1u << 20, CR2_SWSTART = 1u << 22;
}  // namespace adc
struct DmaChannelRegs {
    reg32 CCR, CNDTR, CPAR, CMAR, RESERVED;
};
struct DmaRegs {
    reg32 ISR, IFCR;
    DmaChannelRegs CH[7];  // CH[0] is channel 1
};

// ------------------------------------------------------------ USART1, SPI2, IWDG
struct UsartRegs {
    reg32 SR, DR, BRR, CR1, CR2, CR3, GTPR;
};
namespace usart {
constexpr uint32_t SR_RXNE = 1u << 5, SR_TC = 1u << 6, SR_TXE = 1u << 7, SR_ORE = 1u << 3;
constexpr uint32_t CR1_RE = 1u << 2, CR1_TE = 1u << 3, CR1_RXNEIE = 1u << 5, CR1_TXEIE = 1u << 7,
                   CR1_UE = 1u << 13;
}  // namespace usart
struct SpiRegs {
    reg32 CR1, CR2, SR, DR, CRCPR, RXCRCR, TXCRCR, I2SCFGR, I2SPR;
};
namespace spi {
constexpr uint32_t CR1_BR_SHIFT = 3, CR1_BR_MASK = 7u << 3;
constexpr uint32_t SR_RXNE = 1u << 0, SR_TXE = 1u << 1, SR_BSY = 1u << 7;
}  // namespace spi
struct IwdgRegs {
    reg32 KR, PR, RLR, SR;
};
namespace iwdg {
constexpr uint32_t KEY_UNLOCK = 0x5555u, KEY_FEED = 0xAAAAu, KEY_START = 0xCCCCu;
constexpr uint32_t SR_PVU = 1u << 0, SR_RVU = 1u << 1;
}  // namespace iwdg
constexpr uint32_t DBGMCU_IWDG_STOP = 1u << 8;

// ------------------------------------------------------------ cycle counter (DWT)
struct DwtRegs {
    reg32 CTRL, CYCCNT;
};
namespace dwt {
constexpr uint32_t CTRL_CYCCNTENA = 1u << 0;
constexpr uint32_t DEMCR_TRCENA = 1u << 24;  // debug and trace blocks on (DWT included)
}  // namespace dwt

// ------------------------------------------------------------ block accessors
#define STM32_BLOCK(name, type, base) \
    inline type &name() { return *reinterpret_cast<type *>(base); }
STM32_BLOCK(RCC, RccRegs, RCC_BASE)
STM32_BLOCK(FLASHR, FlashRegs, FLASH_R_BASE)
STM32_BLOCK(AFIO, AfioRegs, AFIO_BASE)
STM32_BLOCK(EXTI, ExtiRegs, EXTI_BASE)
STM32_BLOCK(NVIC, NvicRegs, NVIC_BASE)
STM32_BLOCK(SCB, ScbRegs, SCB_BASE)
STM32_BLOCK(SYSTICK, SysTickRegs, SYSTICK_BASE)
STM32_BLOCK(MPU, MpuRegs, MPU_BASE)
STM32_BLOCK(ADC1, AdcRegs, ADC1_BASE)
STM32_BLOCK(DMA1, DmaRegs, DMA1_BASE)
STM32_BLOCK(DMA2, DmaRegs, DMA2_BASE)
STM32_BLOCK(USART1, UsartRegs, USART1_BASE)
STM32_BLOCK(SPI2, SpiRegs, SPI2_BASE)
STM32_BLOCK(IWDG, IwdgRegs, IWDG_BASE)
STM32_BLOCK(DWT, DwtRegs, DWT_BASE)
#undef STM32_BLOCK
inline reg32 &DBGMCU_CR() { return *reinterpret_cast<reg32 *>(DBGMCU_CR_ADDR); }
inline reg32 &DEMCR() { return *reinterpret_cast<reg32 *>(DEMCR_ADDR); }
inline GpioRegs &GPIO(unsigned port) {
    return *reinterpret_cast<GpioRegs *>(GPIOA_BASE + port * GPIO_STRIDE);
}

static_assert(offsetof(NvicRegs, IPR) == 0x300, "NVIC IPR offset");
static_assert(offsetof(ScbRegs, SHPR) == 0x18, "SCB SHPR offset");
static_assert(offsetof(TimRegs, CCR) == 0x34 && offsetof(TimRegs, BDTR) == 0x44 &&
                  offsetof(TimRegs, CNT) == 0x24,
              "TIM layout");
static_assert(offsetof(GpioRegs, BRR) == 0x14, "GPIO layout");
static_assert(offsetof(AdcRegs, SQR1) == 0x2C && offsetof(AdcRegs, DR) == 0x4C, "ADC layout");
static_assert(offsetof(DmaRegs, CH[1]) == 0x1C, "DMA channel stride");
static_assert(offsetof(AfioRegs, MAPR2) == 0x1C, "AFIO layout");
static_assert(offsetof(FlashRegs, AR) == 0x14, "FLASH layout");

}  // namespace stm32
