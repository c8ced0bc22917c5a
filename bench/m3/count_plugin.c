/* Instruction counter for the Cortex-M3 benchmark image under qemu-system-arm.
 *
 * The image brackets every measured call between a call of bench_region_begin and
 * a call of bench_region_end. The plugin counts every instruction the vCPU executes
 * and, each time the first instruction of one of the two markers runs, takes the
 * count; a region's figure is the difference (the image subtracts the cost of an
 * empty region itself, see bench_m3.cpp). Instructions are counted as they are
 * issued: a conditional instruction whose condition fails counts too, as it takes
 * its issue slot on the core.
 *
 * Arguments (-plugin libcount.so,arg=begin=0x...,arg=end=0x...,arg=out=FILE):
 *   begin=ADDR  address of bench_region_begin (bit 0, the Thumb bit, is ignored)
 *   end=ADDR    address of bench_region_end
 *   out=FILE    where the counts go, one line per region in execution order
 *               (default: qemu's plugin output)
 *   funcs=FILE  optional profile: lines "ADDR SIZE NAME" (function symbols); then
 *               each region's line is followed by the instructions it executed
 *               in each function, "  NAME COUNT", largest first.
 *
 * Qemu ships no plugin header; the few declarations of plugin API version 1 this
 * file uses are written out below. */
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
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *insn);
const void *qemu_plugin_insn_data(const struct qemu_plugin_insn *insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn *insn,
                                            qemu_plugin_vcpu_udata_cb_t cb,
                                            enum qemu_plugin_cb_flags flags, void *userdata);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb,
                                    void *userdata);
void qemu_plugin_outs(const char *string);

QEMU_PLUGIN_EXPORT int qemu_plugin_version = 1;

/* ------------------------------------------------------------------ state */
static uint64_t begin_addr = UINT64_MAX, end_addr = UINT64_MAX;
static FILE *out;
static uint64_t executed;      /* every instruction since start */
static uint64_t region_start;  /* `executed` at the last begin marker */
static bool in_region;
static uint64_t regions;
static bool failed;            /* an end without a begin, or a begin inside a region */

/* Optional profile by function. */
struct func {
    uint64_t addr, size;
    char name[96];
    uint64_t in_region; /* instructions executed in the current region */
};
static struct func *funcs;
static size_t n_funcs;
static struct func other = {0, 0, "(no-symbol)", 0};

static struct func *func_of(uint64_t pc) {
    size_t lo = 0, hi = n_funcs;
    while (lo < hi) { /* last function starting at or below pc */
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
    if ((*x)->in_region != (*y)->in_region) return (*x)->in_region < (*y)->in_region ? 1 : -1;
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
        funcs[n_funcs].in_region = 0;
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
        if (funcs[i].in_region) used[n++] = &funcs[i];
    if (other.in_region) used[n++] = &other;
    qsort(used, n, sizeof *used, by_count_desc);
    for (size_t i = 0; i < n; i++) {
        fprintf(out, "  %s %" PRIu64 "\n", used[i]->name, used[i]->in_region);
        used[i]->in_region = 0;
    }
    free(used);
}

/* ------------------------------------------------------------------ callbacks */
static void on_insn(unsigned int vcpu, void *udata) {
    (void)vcpu;
    executed++;
    if (in_region && udata) ((struct func *)udata)->in_region++;
}

static void on_begin(unsigned int vcpu, void *udata) {
    (void)vcpu;
    (void)udata;
    if (in_region) failed = true;
    in_region = true;
    region_start = executed;
}

static void on_end(unsigned int vcpu, void *udata) {
    (void)vcpu;
    (void)udata;
    if (!in_region) {
        failed = true;
        return;
    }
    in_region = false;
    regions++;
    fprintf(out, "%" PRIu64 "\n", executed - region_start);
    if (n_funcs) print_profile();
}

static void on_tb_trans(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    size_t n = qemu_plugin_tb_n_insns(tb);
    for (size_t i = 0; i < n; i++) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
        uint64_t pc = qemu_plugin_insn_vaddr(insn);
        /* Marker callbacks are registered first, so they run before the count of
         * their own instruction: a region runs from the first instruction of
         * bench_region_begin up to, not including, that of bench_region_end. */
        if (pc == begin_addr)
            qemu_plugin_register_vcpu_insn_exec_cb(insn, on_begin, QEMU_PLUGIN_CB_NO_REGS, NULL);
        else if (pc == end_addr)
            qemu_plugin_register_vcpu_insn_exec_cb(insn, on_end, QEMU_PLUGIN_CB_NO_REGS, NULL);
        qemu_plugin_register_vcpu_insn_exec_cb(insn, on_insn, QEMU_PLUGIN_CB_NO_REGS,
                                               n_funcs ? func_of(pc) : NULL);
    }
}

static void at_exit(qemu_plugin_id_t id, void *udata) {
    (void)id;
    (void)udata;
    fprintf(out, "# regions %" PRIu64 " instructions %" PRIu64 "%s\n", regions, executed,
            failed || in_region ? " unbalanced" : "");
    fflush(out);
    if (out != stdout && out != stderr) fclose(out);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info,
                                           int argc, char **argv) {
    (void)info;
    const char *out_path = NULL;
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        if (strncmp(a, "arg=", 4) == 0) a += 4; /* older argument form */
        if (strncmp(a, "begin=", 6) == 0)
            begin_addr = strtoull(a + 6, NULL, 0) & ~(uint64_t)1;
        else if (strncmp(a, "end=", 4) == 0)
            end_addr = strtoull(a + 4, NULL, 0) & ~(uint64_t)1;
        else if (strncmp(a, "out=", 4) == 0)
            out_path = a + 4;
        else if (strncmp(a, "funcs=", 6) == 0) {
            if (!load_funcs(a + 6)) {
                qemu_plugin_outs("count plugin: cannot read the function list\n");
                return -1;
            }
        } else {
            qemu_plugin_outs("count plugin: unknown argument\n");
            return -1;
        }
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
}
