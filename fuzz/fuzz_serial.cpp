// Fuzz target: arbitrary bytes arriving on the serial link of the booted firmware,
// with the simulated printer attached (motion, heating, host protocol live).
//
// Each input starts from power-on. The bytes arrive at the line rate while the
// main loop runs; then the host sends "M105" and the firmware must answer it.
// Oracles: no crash and no sanitizer report (the sanitizers abort), no hang (a
// loop that never waits trips libFuzzer's time-out; virtual time must advance),
// and the final report arrives, unless the firmware is still inside a command
// that legitimately waits without bound (a dwell or a heat-and-wait) or the
// machine is still moving for a long move (motion_progress.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Command.h"
#include "firmware_reset.h"
#include "harness.h"
#include "motion_progress.h"
#include "usart1.h"

constexpr size_t MAX_INPUT = 2048;
// Long enough for homing and for the moves of a print; a longer move must still be
// stepping when the time is up.
constexpr sim::Tick BUDGET = 5 * 60 * sim::SECOND;

static bool in_unbounded_wait() {
    Strchr_Pointer = nullptr;
    const char letter = Gcode_is();
    if (!letter) return false;
    const long n = Command_value_long();
    return (letter == 'G' && n == 4) || (letter == 'M' && (n == 109 || n == 190));
}

// The output's last line is a whole M105 report ("ok B:... B@:0 T:... /...").
static bool ends_with_temperature_report(const std::string &out) {
    if (out.empty() || out.back() != '\n') return false;
    const size_t start = out.rfind('\n', out.size() - 2);
    const std::string line = out.substr(start == std::string::npos ? 0 : start + 1);
    return line.rfind("ok B:", 0) == 0 && line.find(" B@:0 T:") != std::string::npos;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > MAX_INPUT) return 0;
    firmware_globals_reset();
    harness::boot();
    if (harness::reset_requested()) return 0;

    const sim::Tick start = sim::now();
    harness::send(std::string(reinterpret_cast<const char *>(data), size));
    harness::send("\nM105\n");
    // The final M105 is the last line: it is answered when nothing is left to
    // receive or execute and the output ends with its report, or when a full
    // command queue refused it with a message naming it.
    const bool answered = harness::run_until(
        [] {
            const std::string &out = harness::output();
            const bool idle = sim::uart_rx_backlog() == 0 && bufread_count == bufwrite_count;
            return (idle && ends_with_temperature_report(out)) ||
                   out.find("line dropped: M105") != std::string::npos;
        },
        BUDGET);
    if (harness::reset_requested()) return 0;  // 100 NULs restart the chip: fine
    if (sim::now() <= start) {
        std::fprintf(stderr, "virtual time did not advance\n");
        std::abort();
    }
    if (!answered && !in_unbounded_wait() && !motion_progressing()) {
        std::fprintf(stderr,
                     "no answer to the final M105 within %llu virtual s; executing \"%s\"\n",
                     (unsigned long long)(BUDGET / sim::SECOND), Command_Buffer);
        std::abort();
    }
    return 0;
}
