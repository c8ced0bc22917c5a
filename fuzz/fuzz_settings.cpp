// Fuzz target: an arbitrary settings page in flash at power-on.
//
// The input is the first bytes of the 2 KB settings page (the rest erased), with
// the marker forced valid half the time so the load takes the image. The
// firmware boots, homes, moves, heats briefly and reports; it must neither crash
// nor trip a sanitizer nor stop answering.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "firmware_reset.h"
#include "harness.h"
#include "motion_progress.h"

constexpr uint32_t SETTINGS_PAGE = 0x0807F800u;
// Long enough for the commands below with the settings of a working machine; with
// others a homing or a move may take far longer (a homing speed of 1, a geometry
// that puts the first move's target far away after a failed homing): the machine
// must then still be moving when the time is up (motion_progress.h).
constexpr sim::Tick BUDGET = 5 * 60 * sim::SECOND;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > FLASH_PAGE_BYTES + 1) return 0;
    firmware_globals_reset();
    sim::reset();
    uint8_t *page = sim::flash_bytes() + (SETTINGS_PAGE - FLASH_BASE_ADDR);
    std::memset(page, 0xFF, FLASH_PAGE_BYTES);
    std::memcpy(page, data + 1, size - 1);
    if (data[0] & 1) {  // marker 0xAA55, little-endian
        page[0] = 0x55;
        page[1] = 0xAA;
    }
    harness::boot();
    if (harness::reset_requested()) return 0;
    const char *lines[] = {
        "G28", "G1 X10 Y10 Z20 F3000", "G1 X0 Y0 E1", "M104 S200", "G4 P500", "M104 S0", "M2002",
        "M105"};
    for (const char *line : lines) {
        const std::string reply = harness::command(line, "ok", BUDGET);
        if (reply.find("ok") == std::string::npos) {
            if (motion_progressing()) return 0;
            std::fprintf(stderr, "no answer to \"%s\" within %llu virtual s\n", line,
                         (unsigned long long)(BUDGET / sim::SECOND));
            std::abort();
        }
    }
    return 0;
}
