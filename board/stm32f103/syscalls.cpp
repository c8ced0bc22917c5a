// The C library's system calls on the chip. The firmware writes its console output
// through serial_printf/serial_puts; anything the C library itself prints to stdout
// or stderr lands in the same transmit path. Nothing else exists: no files, no
// input stream, and no heap for the firmware.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "board.h"
#include "serial_print.h"

#undef errno
extern int errno;

// Floating-point formatting (the C library's number-to-text conversion) takes a few
// small blocks from malloc the first time it runs and keeps them for reuse. This
// fixed arena serves them; when it is used up, allocation fails cleanly. Firmware
// code itself allocates nothing. Measured under emulation: formatting doubles from
// 5e-324 to 1e300 with %f, %.10f, %e and %g takes 2.5 KB at most (the firmware's
// floats stay below 3.4e38 and need less).
constexpr size_t LIBC_ARENA_BYTES = 4096;
alignas(8) static uint8_t libc_arena[LIBC_ARENA_BYTES];
static size_t libc_arena_used;

extern "C" {

void *_sbrk(ptrdiff_t increment) {
    if (increment < 0 || size_t(increment) > LIBC_ARENA_BYTES - libc_arena_used) {
        errno = ENOMEM;
        return reinterpret_cast<void *>(-1);
    }
    void *block = libc_arena + libc_arena_used;
    libc_arena_used += size_t(increment);
    return block;
}

// malloc's lock: interrupts off, nested. An interrupt that formats a number while
// the main loop is inside malloc then waits for it instead of corrupting the lists.
static uint32_t malloc_lock_saved;
static uint32_t malloc_lock_depth;
void __malloc_lock(struct _reent *) {
    uint32_t saved = irq_mask_from(0);
    if (malloc_lock_depth++ == 0) malloc_lock_saved = saved;
}
void __malloc_unlock(struct _reent *) {
    if (--malloc_lock_depth == 0) irq_unmask(malloc_lock_saved);
}

int _write(int fd, const char *buf, int len) {
    if (fd != 1 && fd != 2) {
        errno = EBADF;
        return -1;
    }
    if (len > 0) serial_write(buf, size_t(len));
    return len;
}

int _read(int, char *, int) { return 0; }
int _close(int) { return -1; }
int _fstat(int, struct stat *st) {
    st->st_mode = S_IFCHR;
    return 0;
}
int _isatty(int fd) { return fd <= 2; }
int _lseek(int, int, int) { return 0; }
int _open(const char *, int, ...) {
    errno = ENOSYS;
    return -1;
}
int _getpid() { return 1; }
int _kill(int, int) {
    errno = EINVAL;
    return -1;
}
// abort() and exit() end here: the same safe stop as a fault.
[[noreturn]] void _exit(int) {
    board_fault_outputs_safe();
    for (;;) {
    }
}

}  // extern "C"
