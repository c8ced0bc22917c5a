// Test harness over the simulated board.
#include "harness.h"

#include <cstdio>

#include "main.h"
#include "serial_print.h"
#include "usart1.h"
#include "world.h"

namespace harness {

// Boots the firmware on the simulated board and exchanges serial bytes with it. Each boot goes
// through power_up(), which clears the shared capture; collect() then appends what the chip sends,
// and the output functions read from that one string. Sending only queues bytes: run_until() makes
// the main-loop passes in which the firmware acts on them.
static std::string received;
static size_t taken;
static bool reset_seen;

static void collect(uint8_t byte, void *) { received.push_back((char)byte); }

static void power_up() {
    sim::reset();
    received.clear();
    taken = 0;
    reset_seen = false;
    sim::uart_set_sink(collect, nullptr);
    sim::set_reset_handler([] {
        reset_seen = true;
        // Unwinds out of the firmware call that asked for the reset, since a real reset never
        // returns to it.
        throw sim::SystemReset{};
    });
}

void boot(bool startup) { boot_with(WorldOptions(), startup); }

void boot_with(const WorldOptions &world, bool startup) {
    power_up();
    world_power_on(world);
    if (startup) main_startup();
}

void boot_serial_only() {
    power_up();
    irq_global_enable();
    USART1_Config();
    USART1_NVIC_Configuration();
    serial_connect_flag = 1;
}

const std::string &output() { return received; }

std::string take_output() {
    // The capture is kept whole and only the mark moves, so output() still shows text already
    // taken.
    std::string fresh = received.substr(taken);
    taken = received.size();
    return fresh;
}

void send(const std::string &bytes) {
    sim::uart_send(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

bool reset_requested() { return reset_seen; }

bool run_until(const std::function<bool()> &done, sim::Tick timeout) {
    const sim::Tick deadline = sim::now() + timeout;
    // The loop below checks the time only between passes; this deadline also ends a pass that is
    // still waiting inside a command.
    sim::set_deadline(deadline);
    bool ok = false;
    try {
        while (!(ok = done()) && sim::now() < deadline) main_loop_pass();
    } catch (const sim::Stop &) {
        // The value in ok dates from before the interrupted pass, which may have met the condition
        // before it was cut off.
        ok = done();
    } catch (const sim::SystemReset &) {
        ok = done();
    }
    sim::set_deadline(UINT64_MAX);
    return ok;
}

void run_for(sim::Tick duration) {
    run_until([] { return false; }, duration);
}

void settle_serial(sim::Tick timeout) {
    const sim::Tick deadline = sim::now() + timeout;
    sim::set_deadline(deadline);
    try {
        while (sim::uart_rx_backlog() > 0 || !serial_tx_idle()) board_wait();
        // The last byte's frame ends one byte time after it left the queue.
        const sim::Tick end = sim::now() + sim::UART_BYTE_TICKS;
        while (sim::now() < end) board_wait();
    } catch (const sim::Stop &) {
    }
    sim::set_deadline(UINT64_MAX);
}

std::string command(const std::string &line, const std::string &until, sim::Tick timeout) {
    // Searching from here keeps an earlier command's "ok" from matching.
    const size_t start = received.size();
    send(line + "\n");
    run_until([&] { return received.find(until, start) != std::string::npos; }, timeout);
    taken = received.size();
    return received.substr(start);
}

std::string numbered(long n, const std::string &text) {
    std::string body = "N" + std::to_string(n) + " " + text;
    unsigned checksum = 0;
    // For n = 1 and "M105" the XOR over "N1 M105" is 38, giving "N1 M105*38".
    for (char c : body) checksum ^= (unsigned char)c;
    return body + "*" + std::to_string(checksum);
}

}  // namespace harness
