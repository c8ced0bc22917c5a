// The SD print job on the made-up card of bench_fat.cpp: a line cut out of its chunk
// (Get_command) and a chunk read and verified (Get_SD_Data_Buffer: two reads through
// the two file objects, compared), per line and per chunk. Every data sector of the
// card reads as one sector of lines of the cylinder print's perimeters (28 bytes
// each, the finest segments of tests/data), so no line crosses a chunk. Lines
//     R sdjob:line            a line inside the chunk
//     R sdjob:line:chunk      a line whose first byte needs the next chunk (its reads included)
//     R sdjob:chunk:KIND      a chunk alone: inside (the cluster of the chunk before),
//                             next (the first of the next cluster)
//     R sdjob:card:text       the made-up card's own work in a read: copying the text
//                             (DMA on the chip, which costs the core nothing)
#include <stdio.h>
#include <string.h>

#include "Command.h"
#include "main.h"
#include "planner.h"
#include "sd_print.h"
#include "semihost.h"
#include "step_motor_pulse.h"

void bench_sd_job();
extern const BYTE *bench_card_text;  // bench_fat.cpp

namespace {

constexpr int LINES_PER_SECTOR = 18;
constexpr size_t LINE_BYTES = 28;
constexpr char PAD_LINE[] = ";------\n";  // fills the sector to 512 bytes
static_assert(LINES_PER_SECTOR * LINE_BYTES + sizeof PAD_LINE - 1 == FF_SECTOR_SIZE,
              "one sector of lines");
constexpr unsigned CHUNKS_BY_LINE = 64, CHUNKS_ALONE = 256;
constexpr uint32_t CLUSTER_BYTES = 8 * 512;  // bench_fat.cpp's last volume: 4 KB clusters

BYTE text[FF_SECTOR_SIZE];

// False when a line did not come out 28 bytes long.
bool make_text() {
    BYTE *p = text;
    for (int i = 0; i < LINES_PER_SECTOR; i++) {
        char line[40];
        const int n = snprintf(line, sizeof line, "G1 X%d.%03d Y-15.%03d E7.%05d\n", 5 + i % 4,
                               105 + 37 * i, 723 - 11 * i, 63553 + 1234 * i);
        if (n != static_cast<int>(LINE_BYTES)) return false;
        memcpy(p, line, LINE_BYTES);
        p += LINE_BYTES;
    }
    memcpy(p, PAD_LINE, sizeof PAD_LINE - 1);
    return true;
}

__attribute__((noinline)) void run_region(void (*fn)()) {
    bench_region_begin();
    fn();
    bench_region_end();
}

void cut_line() { Get_command(); }
void read_chunk() { Get_SD_Data_Buffer(); }

void say(const char *text_line) { semihost_puts(text_line); }

}  // namespace

BYTE bench_text_copy[FF_SECTOR_SIZE];  // outside: the copy is not optimised away
void copy_text() { memcpy(bench_text_copy, bench_card_text, FF_SECTOR_SIZE); }

void bench_sd_job() {
    if (!make_text()) say("ERROR the text sector's lines are not 28 bytes\n");
    bench_card_text = text;
    // The benches before drive the step ticks by hand: no tick follows the last one
    // to make its steps, and the job's start waits for them (Queue_wait). They are
    // dropped: the chip time stands between regions, so pulses made here would have
    // no width in the pin log.
    Step_state.pending = 0;
    if (!Sd_print_start("SD1:/BIG.GCO")) say("ERROR the print does not start\n");
    Print_sd();  // open: an empty ring, both file objects
    if (sd_print_status != SD_JOB_RUN) {
        say("ERROR the bench file does not open\n");
        return;
    }
    while (fptr_buf < CHUNKS_BY_LINE * SD_CHUNK_BYTES) {
        const uint32_t chunk_before = fptr_buf;
        run_region(cut_line);
        say(fptr_buf != chunk_before ? "R sdjob:line:chunk\n" : "R sdjob:line\n");
        if (strncmp(Command_Buffer, "G1 X", 4) != 0) say("ERROR a line was not cut as written\n");
    }
    for (unsigned k = 0; k < CHUNKS_ALONE; k++) {
        const bool next_cluster = fptr_buf % CLUSTER_BYTES == 0;
        run_region(read_chunk);
        say(next_cluster ? "R sdjob:chunk:next\n" : "R sdjob:chunk:inside\n");
        if (f_status != FR_OK) say("ERROR a chunk was not read the same twice\n");
    }
    run_region(copy_text);
    say("R sdjob:card:text\n");
    f_close(&Print_File);
    f_close(&Print_File_Check);
    sd_print_flag = 0;
    bench_card_text = nullptr;
}
