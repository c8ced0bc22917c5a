/* Instruction counter and Cortex-M3 cycle model for the benchmark image under
 * qemu-system-arm (TCG plugin, API version 1 as qemu 7.2 has it).
 *
 * Regions. The image brackets every measured call between a begin marker and
 * bench_region_end: run_region() calls bench_region_begin, the function, then the
 * end marker; run_irq() calls bench_irq_begin instead, and the call then stands for
 * an exception (entry and exit added, see below). A region's figures run from the
 * measured function's first instruction up to its return: the first branch with
 * link after the begin marker is the call, its return address ends the region.
 * For each region one line "INSNS CYCLES WAIT" is written: instructions executed
 * (a conditional instruction whose condition fails counts, as it takes its issue
 * slot), model cycles, and the cycles of those spent in the pulse-wait spin.
 *
 * The cycle model (docs/performance.md has the table and its calibration):
 * - core: the processor's published instruction timings with zero-wait memory:
 *   1 cycle for data processing and MUL; 2 for MLA/MLS; long multiplies 3..5
 *   (accumulating 4..6) and divisions 2..12 by the size of their operands; a
 *   single load 2, 1 when it directly follows a single load or store whose loaded
 *   register it does not use for its address; a store with an immediate offset 1,
 *   with a register offset 2; LDRD/STRD 3; LDM/STM/PUSH/POP 1 + registers; a taken
 *   branch 1 + P (P = 1 for a branch the core can follow at decode, 2 for one
 *   through a register or a load, +1 when the target is a 32-bit instruction that
 *   straddles a word); TBB/TBH 2 + P; IT 1; an instruction whose condition fails 1.
 * - flash at 72 MHz: 2 wait states, 64-bit lines, the prefetch buffer of two
 *   lines: the next line is fetched as soon as the core starts on one, a fetch
 *   keeps the flash busy 3 cycles, a branch target in neither buffer waits its
 *   wait states, a load of data from flash (literal pools, tables) takes the flash
 *   for 3 cycles and waits 2.
 * - buses: a store to a peripheral goes into the one-entry write buffer and keeps
 *   the system bus busy (APB2 2 cycles, APB1 4); loads over the system bus and
 *   later stores wait for it; a load from APB2 takes 2 cycles more, from APB1 4.
 * - exceptions: entry 12 cycles, exit 10, plus the wait states of the fetch at the
 *   return point; tail-chaining is not modelled.
 *
 * Chip time. The image's pulse clock reads a word in RAM (board_bench_clock); the
 * plugin keeps that word at "chip time", which advances with the model's cycles
 * inside regions only (the harness's own work between two calls is not chip time).
 * Before an exception region the image may store, in the word `timeline`, the
 * chip time at which the interrupt is raised (its timer's update): chip time
 * then moves forward to it if it lies ahead. The plugin writes RAM through the
 * host address of the image's RAM, taken from a function the image runs from RAM
 * once (anchor=), and checks the result on a word the image set (clock=, magic).
 *
 * Pins. The image's peripheral block APB2 (GPIO, TIM8, USART1) lies in RAM
 * (run_bench.py moves its addresses there, shadow=); every store to a GPIO port's
 * BSRR or BRR is written to pins= as "TIME PORT SET RESET" with the chip time the
 * store reaches the bus, for the pulse-timing check of run_bench.py, and the port's
 * output and input registers take the new levels (pin_read of an output reads back
 * its level, as on the chip).
 *
 * TIM8 and the step falls. The step timer's updates are the timelines of the
 * exception regions (the harness sets one for the step-timer interrupt only). While
 * TIM8 counts (CR1.CEN), its counter register is kept at the count of the chip time
 * since the last update (PSC + 1 cycles a count; past the reload it wraps), before
 * every instruction, so that the image reads it as on the chip. In every interval
 * each compare channel whose DMA request is enabled (DIER.CCxDE) and whose value the
 * counter reaches (CCRx <= ARR) raises its request at update + CCRx x (PSC + 1); the
 * DMA2 channel it is wired to (CH1 -> 3, CH2 -> 5, CH3 -> 1, CH4 -> 2), if enabled,
 * stores the word at its memory address into its peripheral address. DMA2 lies in
 * RAM too (dma=). The requests of one compare time are served one after another,
 * by priority and channel number, DMA_REQUEST cycles after the compare and
 * DMA_TRANSFER cycles apart (an estimate of the request's synchronisation, the
 * arbitration, the read from SRAM and the write through the AHB to APB2 bridge): a
 * store into a GPIO port is logged to pins= at its time like the core's.
 *
 * Operands. Qemu 7.2 gives a plugin no register values. qemu is started with
 * -singlestep -d cpu,nochain -dfilter on the multiply and divide instructions and
 * -D regs=FILE: before each of them executes qemu writes the registers there; the
 * plugin reads that record (and checks its PC) when the instruction runs.
 *
 * Arguments (-plugin libcount.so,begin=ADDR,...):
 *   begin= end= irq=   the three markers (bit 0, the Thumb bit, is ignored)
 *   out=FILE           the region lines (default: qemu's plugin output)
 *   funcs=FILE         optional profile: lines "ADDR SIZE NAME"; each region's line
 *                      is then followed by "  NAME INSNS CYCLES", largest first
 *   clock= anchor= magic= timeline=   chip time (above)
 *   shadow=LO:HI       the RAM range standing for APB2
 *   dma=ADDR           the RAM standing for DMA2
 *   pins=FILE          the pin log
 *   regs=FILE          qemu's register log
 *   spin=ADDR:SIZE     the pulse-wait spin function
 *   ws=N               flash wait states (default 2; 0 models zero-wait memory)
 *   trace=N:FILE       each instruction of region N (counted from 0) with its cycles
 *   zerowait=LO:HI     code range fetched without wait states (calibration code in RAM)
 */
#include <inttypes.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define QEMU_PLUGIN_EXPORT __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;
typedef struct {
    const char *target_name;
    struct {
        int min;
        int cur;
    } version;
    bool system_emulation;
    union {
        struct {
            int smp_vcpus;
            int max_vcpus;
        } system;
    };
} qemu_info_t;

struct qemu_plugin_tb;
struct qemu_plugin_insn;
typedef uint32_t qemu_plugin_meminfo_t;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };
enum qemu_plugin_mem_rw { QEMU_PLUGIN_MEM_R = 1, QEMU_PLUGIN_MEM_W, QEMU_PLUGIN_MEM_RW };
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_mem_cb_t)(unsigned int vcpu_index, qemu_plugin_meminfo_t info,
                                          uint64_t vaddr, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *insn);
void *qemu_plugin_insn_haddr(const struct qemu_plugin_insn *insn);
const void *qemu_plugin_insn_data(const struct qemu_plugin_insn *insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn *insn,
                                            qemu_plugin_vcpu_udata_cb_t cb,
                                            enum qemu_plugin_cb_flags flags, void *userdata);
void qemu_plugin_register_vcpu_mem_cb(struct qemu_plugin_insn *insn, qemu_plugin_vcpu_mem_cb_t cb,
                                      enum qemu_plugin_cb_flags flags, enum qemu_plugin_mem_rw rw,
                                      void *userdata);
bool qemu_plugin_mem_is_store(qemu_plugin_meminfo_t info);
unsigned int qemu_plugin_mem_size_shift(qemu_plugin_meminfo_t info);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);
void qemu_plugin_outs(const char *string);

QEMU_PLUGIN_EXPORT int qemu_plugin_version = 1;

/* ------------------------------------------------------------------ model constants */
enum {
    DMA_REQUEST = 2,  /* a compare's DMA request reaching the controller */
    DMA_TRANSFER = 5, /* one word, SRAM to an APB2 register */
    EXC_ENTRY = 12,   /* exception entry, zero-wait memory */
    EXC_EXIT = 10,    /* exception return */
    APB2_LOAD = 2,    /* extra cycles of a load through the APB2 bridge */
    APB1_LOAD = 4,
    AHB_LOAD = 1,
    APB2_STORE_BUSY = 2, /* system bus busy after a store reaches the write buffer */
    APB1_STORE_BUSY = 4,
    AHB_STORE_BUSY = 1,
    FLASH_LINE = 8, /* bytes per flash line (64 bits) */
};
static unsigned flash_ws = 2;

/* ------------------------------------------------------------------ decoded instructions */
enum kind {
    K_ALU,      /* data processing, MUL, moves, extends, hints */
    K_MLA,      /* MLA, MLS */
    K_LMUL,     /* UMULL, SMULL */
    K_LMLA,     /* UMLAL, SMLAL */
    K_DIV,      /* UDIV, SDIV */
    K_LOAD,     /* single load (to a register other than PC) */
    K_STORE,    /* single store */
    K_LDRD,     /* LDRD, STRD, LDREX/STREX counted as single */
    K_MULTI,    /* LDM, STM, PUSH, POP (PC not loaded) */
    K_BRANCH_I, /* B, B<cc>, BL, CBZ/CBNZ: target known at decode */
    K_BRANCH_R, /* BX, BLX, MOV/ADD PC, LDR PC, POP/LDM with PC */
    K_TABLE,    /* TBB, TBH */
    K_IT,
};

struct insn_info {
    uint64_t pc;
    uint8_t size;
    uint8_t kind;
    uint8_t regs;    /* registers moved by LDM/STM/PUSH/POP (incl. PC) */
    uint8_t rt;      /* loaded register (K_LOAD), 0xFF none */
    uint8_t rn, rm;  /* address registers of a load/store (0xFF none); multiply/divide operands */
    uint8_t ra_hi;   /* long multiply-accumulate: high accumulator register */
    bool link;       /* BL, BLX: a call */
    bool reg_offset; /* store with a register offset */
    bool writeback;  /* load/store with base writeback: not pipelined */
    bool loads_pc;   /* multiple load or single load into PC */
    bool signed_op;  /* SDIV, SMULL, SMLAL */
    bool in_spin;    /* inside the pulse-wait spin */
    void *func;      /* profile entry */
};

static inline uint32_t bits(uint32_t v, int hi, int lo) {
    return (v >> lo) & ((1u << (hi - lo + 1)) - 1);
}

static void decode16(struct insn_info *in, uint32_t h) {
    in->kind = K_ALU;
    if ((h & 0xF800) == 0x4800) { /* LDR literal */
        in->kind = K_LOAD;
        in->rt = bits(h, 10, 8);
        in->rn = 15;
    } else if ((h & 0xF000) == 0x5000) { /* load/store register offset */
        unsigned opc = bits(h, 11, 9);
        in->rn = bits(h, 5, 3);
        in->rm = bits(h, 8, 6);
        if (opc <= 2) {
            in->kind = K_STORE;
            in->reg_offset = true;
        } else {
            in->kind = K_LOAD;
            in->rt = bits(h, 2, 0);
        }
    } else if ((h & 0xE000) == 0x6000 || (h & 0xF000) == 0x8000) { /* imm5 word/byte/half */
        in->rn = bits(h, 5, 3);
        if (h & 0x0800) {
            in->kind = K_LOAD;
            in->rt = bits(h, 2, 0);
        } else {
            in->kind = K_STORE;
        }
    } else if ((h & 0xF000) == 0x9000) { /* SP-relative */
        in->rn = 13;
        if (h & 0x0800) {
            in->kind = K_LOAD;
            in->rt = bits(h, 10, 8);
        } else {
            in->kind = K_STORE;
        }
    } else if ((h & 0xFE00) == 0xB400) { /* PUSH */
        in->kind = K_MULTI;
        in->regs = __builtin_popcount(bits(h, 7, 0)) + bits(h, 8, 8);
    } else if ((h & 0xFE00) == 0xBC00) { /* POP */
        in->regs = __builtin_popcount(bits(h, 7, 0)) + bits(h, 8, 8);
        in->loads_pc = bits(h, 8, 8);
        in->kind = in->loads_pc ? K_BRANCH_R : K_MULTI;
    } else if ((h & 0xF000) == 0xC000) { /* STM/LDM */
        in->kind = K_MULTI;
        in->regs = __builtin_popcount(bits(h, 7, 0));
    } else if ((h & 0xF500) == 0xB100) { /* CBZ/CBNZ */
        in->kind = K_BRANCH_I;
    } else if ((h & 0xFF00) == 0xBF00 && (h & 0x000F) != 0) {
        in->kind = K_IT;
    } else if ((h & 0xF000) == 0xD000 && bits(h, 11, 8) < 14) {
        in->kind = K_BRANCH_I;
    } else if ((h & 0xF800) == 0xE000) {
        in->kind = K_BRANCH_I;
    } else if ((h & 0xFF00) == 0x4700) { /* BX, BLX register */
        in->kind = K_BRANCH_R;
        in->link = (h & 0x0080) != 0;
    } else if ((h & 0xFC00) == 0x4400 && (bits(h, 7, 7) << 3 | bits(h, 2, 0)) == 15 &&
               bits(h, 9, 8) != 1) { /* ADD/MOV with PC as destination */
        in->kind = K_BRANCH_R;
    }
}

static void decode32(struct insn_info *in, uint32_t h1, uint32_t h2) {
    in->kind = K_ALU;
    if ((h1 & 0xFE40) == 0xE800 && bits(h1, 8, 7) != 0 && bits(h1, 8, 7) != 3) { /* LDM/STM */
        in->regs = __builtin_popcount(h2 & 0xFFFF);
        in->loads_pc = (h1 & 0x0010) && (h2 & 0x8000);
        in->kind = in->loads_pc ? K_BRANCH_R : K_MULTI;
    } else if ((h1 & 0xFFF0) == 0xE8D0 && (h2 & 0xFFE0) == 0xF000) { /* TBB/TBH */
        in->kind = K_TABLE;
    } else if ((h1 & 0xFE40) == 0xE840) { /* LDRD/STRD, LDREX/STREX */
        in->kind = K_LDRD;
        in->rn = bits(h1, 3, 0);
    } else if ((h1 & 0xF800) == 0xF000 && (h2 & 0x8000)) { /* branches, misc control */
        unsigned op1 = bits(h2, 14, 12);
        if (op1 & 1) { /* B.W (T4), BL */
            in->kind = K_BRANCH_I;
            in->link = (op1 & 4) != 0;
        } else if ((op1 & 5) == 0 && bits(h1, 9, 7) != 7) { /* B<cc>.W */
            in->kind = K_BRANCH_I;
        }
    } else if ((h1 & 0xFE00) == 0xF800) { /* load/store single */
        bool load = h1 & 0x0010;
        in->rn = bits(h1, 3, 0);
        unsigned rt = bits(h2, 15, 12);
        const bool short_form = !(h1 & 0x0080) && in->rn != 15;
        if (short_form && !(h2 & 0x0800) && bits(h2, 11, 6) == 0) {
            in->rm = bits(h2, 3, 0); /* register offset */
            in->reg_offset = true;
        } else if (short_form && (h2 & 0x0800)) {
            unsigned puw = bits(h2, 10, 8);
            in->writeback = (puw & 1) || !(puw & 4);
        }
        if (load) {
            if (rt == 15 && bits(h1, 6, 5) == 2) {
                in->kind = K_BRANCH_R;
                in->loads_pc = true;
            } else if (rt == 15) {
                in->kind = K_ALU; /* PLD and hints */
            } else {
                in->kind = K_LOAD;
                in->rt = rt;
            }
        } else {
            in->kind = K_STORE;
        }
    } else if ((h1 & 0xFFF0) == 0xFB00 && (h2 & 0x00F0) == 0x0000) { /* MUL / MLA */
        in->kind = bits(h2, 15, 12) == 15 ? K_ALU : K_MLA;
    } else if ((h1 & 0xFFF0) == 0xFB00 && (h2 & 0x00F0) == 0x0010) { /* MLS */
        in->kind = K_MLA;
    } else if ((h1 & 0xFF80) == 0xFB80) { /* long multiply, divide */
        unsigned op1 = bits(h1, 6, 4), op2 = bits(h2, 7, 4);
        in->rn = bits(h1, 3, 0);
        in->rm = bits(h2, 3, 0);
        if ((op1 == 1 || op1 == 3) && op2 == 15) {
            in->kind = K_DIV;
            in->signed_op = op1 == 1;
        } else if ((op1 == 0 || op1 == 2) && op2 == 0) {
            in->kind = K_LMUL;
            in->signed_op = op1 == 0;
        } else if ((op1 == 4 || op1 == 6) && op2 == 0) {
            in->kind = K_LMLA;
            in->signed_op = op1 == 4;
            in->ra_hi = bits(h2, 11, 8);
        }
    }
}

/* ------------------------------------------------------------------ arguments and files */
static uint64_t begin_addr = UINT64_MAX, end_addr = UINT64_MAX, irq_addr = UINT64_MAX;
static uint64_t clock_addr, anchor_addr, timeline_addr;
static uint32_t magic;
static uint64_t shadow_lo, shadow_hi; /* RAM standing for APB2, [lo, hi) */
static uint64_t dma_lo;               /* RAM standing for DMA2 (0: none) */
static uint64_t spin_lo, spin_hi;
static uint64_t zerowait_lo, zerowait_hi;
static FILE *out, *pins, *regs, *trace;
static uint64_t trace_region; /* trace=N:FILE, each instruction of region N (from 0) */
static bool failed;
static char fail_text[200];

static void fail(const char *what, uint64_t pc) {
    if (!failed) snprintf(fail_text, sizeof fail_text, "%s at pc %#" PRIx64, what, pc);
    failed = true;
}

/* ------------------------------------------------------------------ profile by function */
struct func {
    uint64_t addr, size;
    char name[96];
    uint64_t insns, cycles; /* in the current region */
};
static struct func *funcs;
static size_t n_funcs;
static struct func other = {0, 0, "(no-symbol)", 0, 0};

static struct func *func_of(uint64_t pc) {
    size_t lo = 0, hi = n_funcs;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (funcs[mid].addr <= pc)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo > 0 && pc < funcs[lo - 1].addr + funcs[lo - 1].size) return &funcs[lo - 1];
    return &other;
}

static int by_addr(const void *a, const void *b) {
    const struct func *x = a, *y = b;
    return x->addr < y->addr ? -1 : x->addr > y->addr;
}
static int by_count_desc(const void *a, const void *b) {
    const struct func *const *x = a, *const *y = b;
    if ((*x)->insns != (*y)->insns) return (*x)->insns < (*y)->insns ? 1 : -1;
    return strcmp((*x)->name, (*y)->name);
}

static bool load_funcs(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f) return false;
    size_t cap = 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        uint64_t addr, size;
        char name[96];
        if (sscanf(line, "%" SCNx64 " %" SCNx64 " %95s", &addr, &size, name) != 3) continue;
        if (n_funcs == cap) {
            cap = cap ? 2 * cap : 256;
            funcs = realloc(funcs, cap * sizeof *funcs);
            if (!funcs) return false;
        }
        funcs[n_funcs].addr = addr & ~(uint64_t)1;
        funcs[n_funcs].size = size;
        funcs[n_funcs].insns = funcs[n_funcs].cycles = 0;
        snprintf(funcs[n_funcs].name, sizeof funcs[n_funcs].name, "%s", name);
        n_funcs++;
    }
    fclose(f);
    qsort(funcs, n_funcs, sizeof *funcs, by_addr);
    return true;
}

static void print_profile(void) {
    size_t n = 0;
    struct func **used = malloc((n_funcs + 1) * sizeof *used);
    if (!used) return;
    for (size_t i = 0; i < n_funcs; i++)
        if (funcs[i].insns) used[n++] = &funcs[i];
    if (other.insns) used[n++] = &other;
    qsort(used, n, sizeof *used, by_count_desc);
    for (size_t i = 0; i < n; i++) {
        fprintf(out, "  %s %" PRIu64 " %" PRIu64 "\n", used[i]->name, used[i]->insns,
                used[i]->cycles);
        used[i]->insns = used[i]->cycles = 0;
    }
    free(used);
}

/* ------------------------------------------------------------------ machine state */
static uint64_t cyc;                       /* model cycles of everything executed */
static uint64_t executed;                  /* instructions executed */
static int64_t chip_offset;                /* chip time = cyc + chip_offset while it runs */
static uint64_t chip_frozen = 0x80000000u; /* chip time while it stands */
static bool chip_runs;
static uint8_t *ram_host; /* host address of guest RAM at 0x20000000 */
#define RAM_BASE 0x20000000u
#define RAM_SIZE 0x20000u

static uint64_t chip_time(void) {
    return chip_runs ? (uint64_t)((int64_t)cyc + chip_offset) : chip_frozen;
}
static void chip_start(void) {
    chip_offset = (int64_t)chip_frozen - (int64_t)cyc;
    chip_runs = true;
}
static void chip_stop(void) {
    chip_frozen = chip_time();
    chip_runs = false;
}
static uint32_t *ram_word(uint64_t addr) {
    if (!ram_host || addr < RAM_BASE || addr + 4 > RAM_BASE + RAM_SIZE) return NULL;
    return (uint32_t *)(ram_host + (addr - RAM_BASE));
}

/* Flash: the line being read and the next one (the prefetch buffer). */
static uint64_t line_cur = UINT64_MAX, line_next = UINT64_MAX;
static uint64_t ready_cur, ready_next, flash_busy;
static uint64_t wb_free; /* system bus free again after a buffered store */

static void prefetch_after(uint64_t line) {
    uint64_t start = cyc > flash_busy ? cyc : flash_busy;
    line_next = line + 1;
    ready_next = start + 1 + flash_ws;
    flash_busy = ready_next;
}

/* Stall before an instruction at pc can issue. `requested` is when the core asked
 * for a line it does not have (a taken branch asks as it resolves). */
static uint64_t fetch_stall(uint64_t pc, unsigned size, uint64_t requested) {
    if (pc >= RAM_BASE || (pc >= zerowait_lo && pc < zerowait_hi) || flash_ws == 0) return 0;
    uint64_t stall = 0;
    for (uint64_t line = pc / FLASH_LINE; line <= (pc + size - 1) / FLASH_LINE; line++) {
        uint64_t now = cyc + stall;
        if (line == line_cur) {
            if (ready_cur > now) stall += ready_cur - now;
        } else if (line == line_next) {
            if (ready_next > now) stall += ready_next - now;
            line_cur = line;
            ready_cur = ready_next;
            prefetch_after(line);
        } else {
            uint64_t start = requested > flash_busy ? requested : flash_busy;
            stall += (start - requested) + flash_ws;
            line_cur = line;
            ready_cur = start + 1 + flash_ws;
            flash_busy = ready_cur;
            uint64_t keep = cyc;
            cyc = start + 1 + flash_ws;
            prefetch_after(line);
            cyc = keep;
        }
    }
    return stall;
}

/* ------------------------------------------------------------------ the running instruction */
struct access {
    uint64_t addr;
    bool store;
    uint32_t value; /* stores to the GPIO shadow */
};
#define MAX_ACCESS 20
static struct {
    const struct insn_info *in;
    uint64_t start; /* cycle it issues */
    unsigned n_acc;
    struct access acc[MAX_ACCESS];
    uint64_t stall;      /* fetch stall before it issued */
    uint32_t op_a, op_b; /* multiply / divide operands */
    bool have_ops;
    bool fresh; /* an instruction awaits retiring */
} cur;
static bool last_was_load_single;
static uint8_t last_rt = 0xFF;

enum mem_class { M_FLASH, M_RAM, M_APB1, M_APB2, M_AHB, M_PPB };
static enum mem_class mem_class_of(uint64_t a) {
    if (a < RAM_BASE) return M_FLASH;
    if (a >= shadow_lo && a < shadow_hi) return M_APB2;
    if (a < 0x40000000u) return M_RAM;
    if (a < 0x40010000u) return M_APB1;
    if (a < 0x40018000u) return M_APB2;
    if (a < 0xE0000000u) return M_AHB;
    return M_PPB;
}

static unsigned bigness(uint32_t v, bool is_signed) {
    if (is_signed) {
        int32_t s = (int32_t)v;
        return s < -32768 || s > 32767;
    }
    return v > 0xFFFFu;
}

static unsigned div_cycles(uint32_t n, uint32_t d, bool is_signed) {
    if (is_signed) {
        n = (int32_t)n < 0 ? 0u - n : n;
        d = (int32_t)d < 0 ? 0u - d : d;
    }
    if (d == 0 || n < d) return 2;
    unsigned q = (unsigned)(__builtin_clz(d) - __builtin_clz(n)) + 1; /* quotient bits */
    return 3 + (q + 3) / 4 + (is_signed ? 1 : 0);
}

static unsigned refill(const struct insn_info *in, uint64_t target, const uint8_t *target_bytes) {
    unsigned p = in->kind == K_BRANCH_I ? 1 : 2;
    /* A 32-bit target at an odd halfword needs a second fetch. */
    if ((target & 2) && target_bytes && (target_bytes[1] & 0xF8) >= 0xE8) p += 1;
    return p;
}

/* Extra cycles of one data access at time t; also books the bus and the flash. */
static uint64_t access_cost(const struct access *a, uint64_t t) {
    enum mem_class c = mem_class_of(a->addr);
    uint64_t extra = 0;
    if (c == M_FLASH) {
        uint64_t start = t > flash_busy ? t : flash_busy;
        extra = (start - t) + flash_ws;
        flash_busy = start + 1 + flash_ws;
        return extra;
    }
    if (c == M_PPB) return 0;
    if (wb_free > t) extra = wb_free - t;
    if (a->store) {
        unsigned busy = c == M_APB2   ? APB2_STORE_BUSY
                        : c == M_APB1 ? APB1_STORE_BUSY
                        : c == M_AHB  ? AHB_STORE_BUSY
                                      : 0;
        wb_free = t + extra + busy;
    } else {
        extra += c == M_APB2 ? APB2_LOAD : c == M_APB1 ? APB1_LOAD : c == M_AHB ? AHB_LOAD : 0;
    }
    return extra;
}

static void log_pin_store(const struct access *a, uint64_t t_chip) {
    if (!pins) return;
    uint64_t base = shadow_lo + 0x800; /* GPIOA in the APB2 block */
    if (a->addr < base || a->addr >= base + 7 * 0x400) return;
    unsigned port = (unsigned)((a->addr - base) / 0x400),
             reg = (unsigned)((a->addr - base) % 0x400);
    if (reg == 0x10)
        fprintf(pins, "%" PRIu64 " %u %x %x\n", t_chip, port, a->value & 0xFFFF, a->value >> 16);
    else if (reg == 0x14)
        fprintf(pins, "%" PRIu64 " %u 0 %x\n", t_chip, port, a->value & 0xFFFF);
}

static const uint8_t *bytes_at(uint64_t pc);

/* Cost of the instruction in `cur`, now that the next one (at next_pc) is known. */
static unsigned retire_cost(uint64_t next_pc, unsigned *p_out) {
    const struct insn_info *in = cur.in;
    const bool taken = next_pc != in->pc + in->size;
    const bool pipelined = last_was_load_single && !in->writeback &&
                           (in->kind == K_LOAD || in->kind == K_STORE) && in->rn != last_rt &&
                           in->rm != last_rt;
    uint64_t c = 1, mem_extra = 0;
    *p_out = 0;
    switch (in->kind) {
    case K_ALU: c = 1; break;
    case K_IT: c = 1; break;
    case K_MLA: c = 2; break;
    case K_LMUL:
    case K_LMLA:
        c = (in->kind == K_LMUL ? 3 : 4) +
            (cur.have_ops ? bigness(cur.op_a, in->signed_op) + bigness(cur.op_b, in->signed_op)
                          : 2);
        break;
    case K_DIV:
        c = cur.have_ops ? div_cycles(cur.op_a, cur.op_b, in->signed_op)
                         : div_cycles(~0u, 1, false) + in->signed_op;
        break;
    case K_LOAD: c = cur.n_acc == 0 ? 1 : pipelined ? 1 : 2; break;
    case K_STORE: c = cur.n_acc == 0 ? 1 : pipelined ? 1 : in->reg_offset ? 2 : 1; break;
    case K_LDRD: c = cur.n_acc == 0 ? 1 : 1 + cur.n_acc; break;
    case K_MULTI: c = cur.n_acc == 0 ? 1 : 1 + cur.n_acc; break;
    case K_BRANCH_I:
    case K_BRANCH_R:
    case K_TABLE:
        if (in->kind == K_TABLE)
            c = 2;
        else if (in->loads_pc)
            c = cur.n_acc == 0 ? 1 : (in->regs ? 1 + cur.n_acc : 2);
        else
            c = 1;
        if (taken) {
            *p_out = refill(in, next_pc, bytes_at(next_pc));
            c += *p_out;
        }
        break;
    }
    /* Data accesses in order: the first after the address phase. */
    uint64_t t = cur.start + 1;
    for (unsigned i = 0; i < cur.n_acc; i++) {
        uint64_t e = access_cost(&cur.acc[i], t + mem_extra);
        mem_extra += e;
        if (cur.acc[i].store && pins) {
            uint64_t t_bus = t + mem_extra;
            int64_t off = chip_runs ? chip_offset : (int64_t)chip_frozen - (int64_t)(t_bus);
            log_pin_store(&cur.acc[i], (uint64_t)((int64_t)t_bus + off));
        }
        t++;
    }
    last_was_load_single = in->kind == K_LOAD && cur.n_acc > 0 && !in->writeback;
    last_rt = in->kind == K_LOAD ? in->rt : 0xFF;
    return (unsigned)(c + mem_extra);
}

/* ------------------------------------------------------------------ regions */
enum { R_IDLE, R_WAIT_CALL, R_ENTER, R_IN_FN, R_AFTER_FN };
static int rstate = R_IDLE;
static bool region_irq;
static uint64_t ret_addr, r_t0, r_cycles, r_insns, r_wait, regions;
static unsigned last_p; /* refill of the instruction retired last */
static bool last_taken;

/* Code bytes of the instructions translated, for the refill's target test. */
#define CODE_BASE 0x08000000u
#define CODE_WINDOW 0x100000u
static uint8_t code_copy[CODE_WINDOW];
static const uint8_t *bytes_at(uint64_t pc) {
    if (pc >= CODE_BASE && pc + 2 <= CODE_BASE + CODE_WINDOW) return code_copy + (pc - CODE_BASE);
    if (pc >= RAM_BASE && pc + 2 <= RAM_BASE + RAM_SIZE && ram_host)
        return ram_host + (pc - RAM_BASE);
    return NULL;
}

/* The registers qemu logged as the block starting at this instruction began. An
 * instruction inside an IT block does not start a block of its own, and there is no
 * record for it: it is counted at its longest (operands_unknown). */
static uint64_t operand_records, operands_unknown;
static void read_operands(const struct insn_info *in) {
    char line[160];
    uint32_t r[16];
    unsigned got = 0;
    long at = ftell(regs);
    while (got < 16 && fgets(line, sizeof line, regs)) {
        const char *p = line;
        while ((p = strchr(p, 'R')) != NULL) {
            unsigned n, v;
            if (sscanf(p, "R%2u=%8x", &n, &v) == 2 && n < 16) {
                r[n] = v;
                got++;
            }
            p++;
        }
    }
    if (got < 16) {
        clearerr(regs);
        fseek(regs, at, SEEK_SET);
        operands_unknown++;
        return;
    }
    if (r[15] != (uint32_t)in->pc) {
        char what[96];
        snprintf(what, sizeof what,
                 "the register log is out of step (it has pc %#x, after %" PRIu64 " records)",
                 r[15], operand_records);
        fail(what, in->pc);
        return;
    }
    operand_records++;
    cur.op_a = r[in->rn];
    cur.op_b = r[in->rm];
    cur.have_ops = true;
}

/* A port's set or reset register written: its output register and, as for an
 * output pin on the chip, its input register take the new levels. */
static void gpio_store(uint64_t addr, uint32_t value) {
    uint64_t base = shadow_lo + 0x800; /* GPIOA in the APB2 block */
    if (addr < base || addr >= base + 7 * 0x400) return;
    uint64_t port = base + (addr - base) / 0x400 * 0x400, reg = (addr - base) % 0x400;
    uint32_t *idr = ram_word(port + 0x08), *odr = ram_word(port + 0x0C);
    if (!idr || !odr) return;
    uint32_t set = reg == 0x10 ? value & 0xFFFF : 0, reset = reg == 0x10   ? value >> 16
                                                             : reg == 0x14 ? value & 0xFFFF
                                                                           : 0;
    if (reg != 0x10 && reg != 0x14) return;
    *odr = ((*odr & ~reset) | set) & 0xFFFF;
    *idr = *odr;
}

/* ------------------------------------------------------------------ TIM8 and DMA2 */
enum {
    TIM8_OFF = 0x3400,
    TIM_CR1 = 0x00,
    TIM_DIER = 0x0C,
    TIM_CNT = 0x24,
    TIM_PSC = 0x28,
    TIM_ARR = 0x2C,
    TIM_CCR1 = 0x34
};
static const unsigned CC_DMA2_CHANNEL[4] = {3, 5, 1, 2};
static bool tim8_known;      /* an update has been seen */
static uint64_t tim8_update; /* chip time of the last update */
static bool cc_seen[4];      /* this interval's compare of the channel handled */
struct dma_store {
    uint64_t t, addr;
    uint32_t value;
};
static struct dma_store dma_pending[8];
static unsigned dma_n;
static uint64_t dma_stores; /* stores the DMA made */

static uint32_t tim8_reg(unsigned off) {
    uint32_t *w = ram_word(shadow_lo + TIM8_OFF + off);
    return w ? *w : 0;
}

static void store_log(uint64_t addr, uint32_t value, uint64_t t) {
    struct access a = {addr, true, value};
    gpio_store(addr, value);
    log_pin_store(&a, t);
}

/* The compares of the interval from tim8_update that fall before `until`: their
 * DMA stores queued by priority (PL, then the channel number). */
static void compares_until(uint64_t until) {
    if (!tim8_known || !dma_lo || !(tim8_reg(TIM_CR1) & 1)) return;
    const uint64_t per_count = (tim8_reg(TIM_PSC) & 0xFFFF) + 1;
    const uint32_t dier = tim8_reg(TIM_DIER), arr = tim8_reg(TIM_ARR) & 0xFFFF;
    unsigned order[4], n = 0;
    uint64_t when = 0;
    for (unsigned k = 0; k < 4; k++) {
        const uint32_t ccr = tim8_reg(TIM_CCR1 + 4 * k) & 0xFFFF;
        const uint64_t t = tim8_update + ccr * per_count;
        if (cc_seen[k] || t > until) continue;
        cc_seen[k] = true;
        if (!(dier & (1u << (9 + k))) || ccr > arr) continue;
        when = t;
        order[n++] = k;
    }
    /* served in turn: higher PL first, then the lower channel number */
    for (unsigned i = 0; i < n; i++)
        for (unsigned j = i + 1; j < n; j++) {
            uint32_t *ci = ram_word(dma_lo + 0x08 + 0x14 * (CC_DMA2_CHANNEL[order[i]] - 1));
            uint32_t *cj = ram_word(dma_lo + 0x08 + 0x14 * (CC_DMA2_CHANNEL[order[j]] - 1));
            unsigned pi = ci ? (*ci >> 12) & 3 : 0, pj = cj ? (*cj >> 12) & 3 : 0;
            if (pj > pi || (pj == pi && CC_DMA2_CHANNEL[order[j]] < CC_DMA2_CHANNEL[order[i]])) {
                unsigned x = order[i];
                order[i] = order[j];
                order[j] = x;
            }
        }
    unsigned served = 0;
    for (unsigned i = 0; i < n; i++) {
        const uint64_t ch = dma_lo + 0x08 + 0x14 * (CC_DMA2_CHANNEL[order[i]] - 1);
        uint32_t *ccr = ram_word(ch), *cpar = ram_word(ch + 0x08), *cmar = ram_word(ch + 0x0C);
        /* enabled, memory to peripheral, 32-bit words */
        if (!ccr || !cpar || !cmar || (*ccr & 0x0F11) != 0x0A11) continue;
        uint32_t *src = ram_word(*cmar);
        if (!src || dma_n == sizeof dma_pending / sizeof dma_pending[0]) continue;
        served++;
        dma_pending[dma_n++] =
            (struct dma_store){when + DMA_REQUEST + served * DMA_TRANSFER, *cpar, *src};
    }
}

/* The DMA stores due by `now`, in time order. */
static void dma_flush(uint64_t now) {
    for (;;) {
        unsigned best = dma_n;
        for (unsigned i = 0; i < dma_n; i++)
            if (dma_pending[i].t <= now &&
                (best == dma_n || dma_pending[i].t < dma_pending[best].t))
                best = i;
        if (best == dma_n) return;
        const struct dma_store d = dma_pending[best];
        dma_pending[best] = dma_pending[--dma_n];
        uint64_t moved = d.addr;
        if (moved >= 0x40010000u && moved < 0x40014000u) moved = moved - 0x40010000u + shadow_lo;
        if (moved >= shadow_lo && moved < shadow_hi) {
            uint32_t *w = ram_word(moved & ~(uint64_t)3);
            if (w) *w = d.value;
            store_log(moved, d.value, d.t);
        }
        dma_stores++;
    }
}

/* Before an instruction at chip time `now`: the counter register and the stores. */
static void tim8_at(uint64_t now) {
    if (!tim8_known) return;
    compares_until(now);
    dma_flush(now);
    uint32_t *cnt = ram_word(shadow_lo + TIM8_OFF + TIM_CNT);
    if (!cnt || !(tim8_reg(TIM_CR1) & 1)) return;
    const uint64_t per_count = (tim8_reg(TIM_PSC) & 0xFFFF) + 1,
                   period = (tim8_reg(TIM_ARR) & 0xFFFF) + 1;
    const uint64_t counts = now > tim8_update ? (now - tim8_update) / per_count : 0;
    *cnt = (uint32_t)(counts % period);
}

/* A new update at `t`: the last interval's compares before it, then the new one's. */
static void tim8_new_update(uint64_t t) {
    if (tim8_known) {
        compares_until(t - 1);
        dma_flush(t);
    }
    tim8_known = true;
    tim8_update = t;
    for (unsigned k = 0; k < 4; k++) cc_seen[k] = false;
}

static void on_mem(unsigned int vcpu, qemu_plugin_meminfo_t info, uint64_t vaddr, void *udata) {
    (void)vcpu;
    (void)udata;
    if (vaddr >= 0x40010000u && vaddr < 0x40014000u)
        fail("an APB2 address the bench did not move", cur.in ? cur.in->pc : 0);
    if (cur.n_acc >= MAX_ACCESS) return;
    struct access *a = &cur.acc[cur.n_acc++];
    a->addr = vaddr;
    a->store = qemu_plugin_mem_is_store(info);
    a->value = 0;
    if (a->store && vaddr >= shadow_lo && vaddr < shadow_hi) {
        uint32_t *w = ram_word(vaddr & ~(uint64_t)3);
        if (w) a->value = *w;
        gpio_store(vaddr, a->value);
    }
}

static void retire(uint64_t next_pc) {
    const struct insn_info *in = cur.in;
    unsigned p;
    unsigned cost = retire_cost(next_pc, &p);
    cyc += cost;
    last_p = p;
    last_taken = p != 0;
    cur.fresh = false;
    if (rstate == R_IN_FN) {
        r_insns++;
        if (trace && regions == trace_region)
            fprintf(trace, "%08" PRIx64 " %3u +%" PRIu64 " stall, %u mem\n", in->pc, cost,
                    cur.stall, cur.n_acc);
        if (in->in_spin) r_wait += cost + cur.stall;
        if (in->func) {
            ((struct func *)in->func)->insns++;
            ((struct func *)in->func)->cycles += cost + cur.stall;
        }
    } else if (rstate == R_WAIT_CALL && in->link) {
        ret_addr = in->pc + in->size;
        rstate = R_ENTER;
    }
}

static void enter_function(void) {
    r_t0 = cyc;
    r_insns = r_wait = 0;
    if (region_irq) {
        uint32_t *w = ram_word(timeline_addr);
        if (w && *w) {
            int32_t ahead = (int32_t)(*w - (uint32_t)chip_frozen);
            tim8_new_update(chip_frozen + (uint64_t)(int64_t)ahead);
            if (ahead > 0) chip_frozen += (uint64_t)ahead;
            *w = 0;
        }
        cyc += EXC_ENTRY;
    }
    chip_start();
    rstate = R_IN_FN;
}

static void leave_function(void) {
    if (region_irq) cyc += EXC_EXIT - last_p + flash_ws;
    r_cycles = cyc - r_t0;
    chip_stop();
    rstate = R_AFTER_FN;
}

static void region_output(void) {
    if (rstate != R_AFTER_FN) {
        fail("a region without a completed call", 0);
        rstate = R_IDLE;
        return;
    }
    rstate = R_IDLE;
    regions++;
    fprintf(out, "%" PRIu64 " %" PRIu64 " %" PRIu64 "\n", r_insns, r_cycles, r_wait);
    if (n_funcs) print_profile();
}

static bool anchor_checked;
static uint32_t *clock_word;

static void on_insn(unsigned int vcpu, void *udata) {
    (void)vcpu;
    const struct insn_info *in = udata;
    if (cur.fresh) retire(in->pc);
    if (rstate == R_IN_FN && in->pc == ret_addr) leave_function();
    if (rstate == R_ENTER) enter_function();
    if (in->pc == begin_addr || in->pc == irq_addr) {
        if (rstate != R_IDLE) fail("a begin marker inside a region", in->pc);
        rstate = R_WAIT_CALL;
        region_irq = in->pc == irq_addr;
    } else if (in->pc == end_addr) {
        region_output();
    }
    if (in->pc == anchor_addr && !anchor_checked) {
        anchor_checked = true;
        uint32_t *w = ram_word(clock_addr);
        if (!w || *w != magic) {
            fail("cannot reach the image's RAM (clock word)", in->pc);
        } else {
            clock_word = w;
        }
    }
    uint64_t requested = last_taken ? cyc - last_p : cyc;
    cur.stall = fetch_stall(in->pc, in->size, requested);
    cyc += cur.stall;
    cur.in = in;
    cur.start = cyc;
    cur.n_acc = 0;
    cur.have_ops = false;
    cur.fresh = true;
    executed++;
    if (regs && (in->kind == K_DIV || in->kind == K_LMUL || in->kind == K_LMLA)) read_operands(in);
    if (clock_word) *clock_word = (uint32_t)(chip_time() + 1);
    tim8_at(chip_time());
}

/* ------------------------------------------------------------------ translation */
/* Decoded instructions by address: flash code, RAM code (calibration sequences). */
static struct insn_info *flash_infos, *ram_infos;
static struct insn_info *info_for(uint64_t pc) {
    if (pc >= CODE_BASE && pc < CODE_BASE + CODE_WINDOW) {
        if (!flash_infos) flash_infos = calloc(CODE_WINDOW / 2, sizeof *flash_infos);
        return flash_infos ? &flash_infos[(pc - CODE_BASE) / 2] : NULL;
    }
    if (pc >= RAM_BASE && pc < RAM_BASE + RAM_SIZE) {
        if (!ram_infos) ram_infos = calloc(RAM_SIZE / 2, sizeof *ram_infos);
        return ram_infos ? &ram_infos[(pc - RAM_BASE) / 2] : NULL;
    }
    return calloc(1, sizeof(struct insn_info)); /* elsewhere (not expected): kept for the run */
}

static void on_tb_trans(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    size_t n = qemu_plugin_tb_n_insns(tb);
    for (size_t i = 0; i < n; i++) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
        uint64_t pc = qemu_plugin_insn_vaddr(insn);
        const uint8_t *data = qemu_plugin_insn_data(insn);
        /* The size from the encoding: qemu may hand over bytes it read ahead. */
        uint32_t h1 = qemu_plugin_insn_size(insn) >= 2 ? data[0] | (uint32_t)data[1] << 8 : 0;
        size_t size = (h1 >> 11) >= 0x1D ? 4 : 2;
        if (qemu_plugin_insn_size(insn) < size) {
            fail("an instruction shorter than its encoding", pc);
            continue;
        }
        if (pc == anchor_addr && !ram_host) {
            uint8_t *h = qemu_plugin_insn_haddr(insn);
            if (h) ram_host = h - (pc - RAM_BASE);
        }
        if (pc >= CODE_BASE && pc + size <= CODE_BASE + CODE_WINDOW)
            memcpy(code_copy + (pc - CODE_BASE), data, size);
        struct insn_info *in = info_for(pc);
        if (!in) return;
        if (in->size) goto registered; /* decoded before (the block was translated again) */
        in->pc = pc;
        in->size = (uint8_t)size;
        in->rt = in->rn = in->rm = 0xFF;
        if (size == 4)
            decode32(in, h1, data[2] | (uint32_t)data[3] << 8);
        else
            decode16(in, h1);
        in->in_spin = pc >= spin_lo && pc < spin_hi;
        in->func = n_funcs ? func_of(pc) : NULL;
    registered:
        qemu_plugin_register_vcpu_insn_exec_cb(insn, on_insn, QEMU_PLUGIN_CB_NO_REGS, in);
        qemu_plugin_register_vcpu_mem_cb(insn, on_mem, QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_MEM_RW,
                                         NULL);
    }
}

static void at_exit(qemu_plugin_id_t id, void *udata) {
    (void)id;
    (void)udata;
    fprintf(out, "# regions %" PRIu64 " instructions %" PRIu64 "%s%s%s\n", regions, executed,
            failed || rstate != R_IDLE ? " unbalanced" : "", failed ? ": " : "",
            failed ? fail_text : "");
    fprintf(out, "# operands %" PRIu64 " logged %" PRIu64 " unknown\n", operand_records,
            operands_unknown);
    fprintf(out, "# dma stores %" PRIu64 "\n", dma_stores);
    fprintf(
        out,
        "# model ws=%u entry=%d exit=%d apb2_load=%d apb1_load=%d apb2_store=%d apb1_store=%d\n",
        flash_ws, EXC_ENTRY, EXC_EXIT, APB2_LOAD, APB1_LOAD, APB2_STORE_BUSY, APB1_STORE_BUSY);
    fflush(out);
    if (out != stdout && out != stderr) fclose(out);
    if (pins) fclose(pins);
    if (trace) fclose(trace);
}

static bool range_arg(const char *v, uint64_t *lo, uint64_t *hi, bool is_size) {
    char *end;
    *lo = strtoull(v, &end, 0) & ~(uint64_t)1;
    if (*end != ':') return false;
    uint64_t second = strtoull(end + 1, NULL, 0);
    *hi = is_size ? *lo + second : second;
    return true;
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc,
                                           char **argv) {
    (void)info;
    const char *out_path = NULL;
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        if (strncmp(a, "arg=", 4) == 0) a += 4; /* older argument form */
        const char *eq = strchr(a, '=');
        if (!eq) goto bad;
        size_t k = (size_t)(eq - a);
        const char *v = eq + 1;
#define KEY(s) (k == strlen(s) && strncmp(a, s, k) == 0)
        if (KEY("begin"))
            begin_addr = strtoull(v, NULL, 0) & ~(uint64_t)1;
        else if (KEY("end"))
            end_addr = strtoull(v, NULL, 0) & ~(uint64_t)1;
        else if (KEY("irq"))
            irq_addr = strtoull(v, NULL, 0) & ~(uint64_t)1;
        else if (KEY("out"))
            out_path = v;
        else if (KEY("clock"))
            clock_addr = strtoull(v, NULL, 0);
        else if (KEY("anchor"))
            anchor_addr = strtoull(v, NULL, 0) & ~(uint64_t)1;
        else if (KEY("magic"))
            magic = (uint32_t)strtoull(v, NULL, 0);
        else if (KEY("timeline"))
            timeline_addr = strtoull(v, NULL, 0);
        else if (KEY("ws"))
            flash_ws = (unsigned)strtoul(v, NULL, 0);
        else if (KEY("shadow")) {
            if (!range_arg(v, &shadow_lo, &shadow_hi, false)) goto bad;
        } else if (KEY("dma"))
            dma_lo = strtoull(v, NULL, 0);
        else if (KEY("spin")) {
            if (!range_arg(v, &spin_lo, &spin_hi, true)) goto bad;
        } else if (KEY("zerowait")) {
            if (!range_arg(v, &zerowait_lo, &zerowait_hi, false)) goto bad;
        } else if (KEY("trace")) {
            char *colon;
            trace_region = strtoull(v, &colon, 0);
            if (*colon != ':' || !(trace = fopen(colon + 1, "w"))) goto bad;
        } else if (KEY("pins")) {
            if (!(pins = fopen(v, "w"))) goto bad;
        } else if (KEY("regs")) {
            if (!(regs = fopen(v, "r"))) goto bad;
        } else if (KEY("funcs")) {
            if (!load_funcs(v)) {
                qemu_plugin_outs("count plugin: cannot read the function list\n");
                return -1;
            }
        } else {
            goto bad;
        }
#undef KEY
    }
    if (begin_addr == UINT64_MAX || end_addr == UINT64_MAX) {
        qemu_plugin_outs("count plugin: begin= and end= are required\n");
        return -1;
    }
    out = out_path ? fopen(out_path, "w") : stderr;
    if (!out) {
        qemu_plugin_outs("count plugin: cannot open the output file\n");
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_tb_trans);
    qemu_plugin_register_atexit_cb(id, at_exit, NULL);
    return 0;
bad:
    qemu_plugin_outs("count plugin: bad argument\n");
    return -1;
}
