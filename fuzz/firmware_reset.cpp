#include "firmware_reset.h"

#include <cstdlib>

#include "toolpath.h"

extern "C" char __start_fw_data[], __stop_fw_data[], __start_fw_bss[], __stop_fw_bss[];

static char *initial_data;

// Byte loops outside AddressSanitizer's view: the sections include the redzones
// between the globals, which the sanitizer does not let ordinary code touch.
__attribute__((no_sanitize("address"))) static void copy_bytes(volatile char *to,
                                                               const volatile char *from,
                                                               size_t n) {
    for (size_t i = 0; i < n; i++) to[i] = from[i];
}

__attribute__((no_sanitize("address"))) static void zero_bytes(volatile char *to, size_t n) {
    for (size_t i = 0; i < n; i++) to[i] = 0;
}

void firmware_globals_reset() {
    const size_t data_size = (size_t)(__stop_fw_data - __start_fw_data);
    if (!initial_data) {
        initial_data = static_cast<char *>(std::malloc(data_size ? data_size : 1));
        copy_bytes(initial_data, __start_fw_data, data_size);
    }
    copy_bytes(__start_fw_data, initial_data, data_size);
    zero_bytes(__start_fw_bss, (size_t)(__stop_fw_bss - __start_fw_bss));
}

// Once, before the first input of either target: the simulated printer keeps no
// toolpath rows. No oracle reads them, and a long move would keep a row per 0.1
// virtual ms (hundreds of megabytes over an input's five virtual minutes).
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    toolpath::keep_rows(false);
    return 0;
}
