// Small instruction sequences with published Cortex-M3 timings, for the calibration
// table of the cycle model (bench/m3/run_bench.py, CALIBRATION). Each sequence is a
// leaf function twice: in flash (.text, fetched with the wait states) and in RAM
// (.ramfunc, which the model fetches without wait states, as the published figures
// assume). Every function first points r1, r2, r3 and r12 at words below the stack
// pointer with moves only (no load or store before the sequence); the twin
// cal_base_* does only that, so a sequence's figure is its function's less the
// base's. Only r0..r3 and r12 are used, as a leaf function may.
#include "bench_calib.h"

#define CAL_SETUP \
    "    sub r1, sp, #64\n    sub r2, sp, #128\n    sub r3, sp, #192\n    movs r12, #0\n"

// name, body: emitted as cal_<name>_flash and cal_<name>_ram.
#define CAL_FUNC(section, name, body)                                            \
    ".section " section                                                          \
    ",\"ax\",%progbits\n    .p2align 3\n"                                        \
    "    .global " name "\n    .type " name ",%function\n    .thumb_func\n" name \
    ":\n" CAL_SETUP body "    bx lr\n    .size " name ", .-" name "\n"
#define CAL(name, body)                                                                 \
    __asm__(".syntax unified\n" CAL_FUNC(".text.cal_" name, "cal_" name "_flash", body) \
                CAL_FUNC(".ramfunc", "cal_" name "_ram", body));

CAL("base", "")
CAL("ldr_ldr", "    ldr r0, [r1]\n    ldr r1, [r2]\n")
CAL("ldr_str", "    ldr r0, [r1, r12]\n    str r0, [r3, #20]\n")
CAL("ldr3", "    ldr r0, [r1, r12]\n    ldr r1, [r2]\n    ldr r2, [r3, #4]\n")
CAL("ldr_dep", "    str r1, [r1]\n    ldr r0, [r1]\n    ldr r1, [r0]\n")
CAL("str_ldr", "    str r0, [r3]\n    ldr r0, [r3]\n")
CAL("str_str", "    str r0, [r3]\n    str r0, [r3, #4]\n")
CAL("ldm4", "    ldm r1, {r0, r2, r3, r12}\n")
CAL("push_pop4", "    push {r0, r1, r2, r3}\n    pop {r0, r1, r2, r3}\n")
CAL("branch", "    b 1f\n    nop\n1:\n")
CAL("udiv_small", "    movs r0, #100\n    movs r1, #7\n    udiv r2, r0, r1\n")
CAL("udiv_large", "    mvn r0, #0\n    movs r1, #3\n    udiv r2, r0, r1\n")
CAL("umull_small", "    movs r0, #100\n    movs r1, #7\n    umull r2, r3, r0, r1\n")
CAL("umull_large", "    mvn r0, #0\n    mvn r1, #0\n    umull r2, r3, r0, r1\n")

// The setup's moves, as in the base, for the ALU sequence below.
CAL("alu4", "    adds r0, r1, r2\n    eors r0, r0, r3\n    lsls r0, r0, #2\n    subs r0, r0, r1\n")
