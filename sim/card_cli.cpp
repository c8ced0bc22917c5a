// printer-sim's cards (see card_cli.h).
#include "card_cli.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sd_print.h"

namespace card_cli {
namespace {

// Turns command-line text about the simulated SD cards into a CliOptions and later carries it out
// on the simulator. The parse functions only check text and fill in results; apply() then inserts
// the images, plans the changes and faults and starts the key poll. From then on a signal handler
// and a repeating simulation event share one flag, through which the key toggles the SDIO card.
struct Name {
    const char *text;
    int value;
};
const Name KINDS[] = {
    {"v1", int(sim::CardKind::SD_V1)},
    {"v2", int(sim::CardKind::SD_V2_SC)},
    {"v2hc", int(sim::CardKind::SD_V2_HC)},
    {"mmc", int(sim::CardKind::MMC)},
    {"stuck-idle", int(sim::CardKind::STUCK_IDLE)},
    {"silent", int(sim::CardKind::SILENT)},
    {"garbage", int(sim::CardKind::GARBAGE)},
};
const Name FAULTS[] = {
    {"differing-read", int(sim::CardFault::DIFFERING_READ)},
    {"read-error", int(sim::CardFault::READ_ERROR)},
    {"pull", int(sim::CardFault::PULL_MID_READ)},
};

// The match is exact and case-sensitive, and *value is left alone when nothing matches. N comes
// from the table itself, so a new row needs no count.
template <size_t N>
bool find(const Name (&names)[N], const std::string &text, int *value) {
    for (const Name &n : names)
        if (text == n.text) {
            *value = n.value;
            return true;
        }
    return false;
}

bool parse_whole(const std::string &text, unsigned long long *value) {
    char *end = nullptr;
    // strtoull would wrap a negative number and read empty text as 0 with nothing left over, so
    // both are turned away first.
    if (text.empty() || text[0] == '-') return false;
    *value = strtoull(text.c_str(), &end, 10);
    return *end == 0;
}

// The key: Ctrl-\ in the terminal (SIGQUIT) pulls the SDIO card or puts it back.
// The signal only sets a flag; the simulation looks at it every 10 ms of its time.
volatile sig_atomic_t key_pressed;
constexpr sim::Tick KEY_POLL = 10 * sim::MS;

void on_key(int) { key_pressed = 1; }

void poll_key(void *) {
    if (key_pressed) {
        // Several key presses between two polls count as one toggle.
        key_pressed = 0;
        const bool in = !sim::card_present(sim::CardSlot::SDIO);
        sim::card_set_present(sim::CardSlot::SDIO, in);
        fprintf(stderr, "printer-sim: card %s\n", in ? "in" : "out");
    }
    // Books the next look, so the single call in apply() keeps the poll going.
    sim::event_at(sim::event_slot(poll_key, nullptr), sim::now() + KEY_POLL);
}

}  // namespace

bool parse_kind(const char *text, sim::CardKind *kind) {
    int v;
    if (!find(KINDS, text, &v)) return false;
    *kind = static_cast<sim::CardKind>(v);
    return true;
}

// Splits at colons: "read-error:any:3" plans three read errors on whichever blocks are read. The
// fault is added only after every part has passed, so a rejected text leaves the options
// unchanged.
bool parse_fault(sim::CardSlot slot, const char *text, CliOptions &options) {
    std::vector<std::string> parts(1);
    for (const char *p = text; *p; p++) {
        if (*p == ':')
            parts.emplace_back();
        else
            parts.back() += *p;
    }
    int kind;
    if (parts.size() > 3 || !find(FAULTS, parts[0], &kind)) return false;
    PlannedFault f{slot, static_cast<sim::CardFault>(kind), sim::CARD_ANY_BLOCK, 1};
    unsigned long long v;
    if (parts.size() >= 2 && parts[1] != "any") {
        if (!parse_whole(parts[1], &v)) return false;
        f.block = v;
    }
    if (parts.size() >= 3) {
        // TIMES must fit the 32-bit field: 4294967296 would become 0 in the cast.
        if (!parse_whole(parts[2], &v) || v == 0 || v > UINT32_MAX) return false;
        f.times = static_cast<uint32_t>(v);
    }
    options.faults.push_back(f);
    return true;
}

bool parse_change(bool in, const char *seconds, CliOptions &options) {
    char *end = nullptr;
    const double s = strtod(seconds, &end);
    // Written as !(s >= 0) so that NaN is rejected along with negative numbers; the upper limit
    // also shuts out infinity before the conversion to ticks.
    if (end == seconds || *end != 0 || !(s >= 0) || s > 1e7) return false;
    options.changes.push_back({in, static_cast<sim::Tick>(s * static_cast<double>(sim::SECOND))});
    return true;
}

bool apply(const CliOptions &options) {
    const sim::CardSlot slots[2] = {sim::CardSlot::SDIO, sim::CardSlot::SPI};
    for (int i = 0; i < 2; i++) {
        if (options.image[i].empty()) continue;
        sim::CardOptions o;
        o.kind = options.kind[i];
        if (!sim::card_insert(slots[i], options.image[i].c_str(), o)) {
            fprintf(stderr, "printer-sim: cannot use %s as a card image\n",
                    options.image[i].c_str());
            return false;
        }
    }
    for (const PlannedChange &c : options.changes)
        sim::card_set_present_at(sim::CardSlot::SDIO, c.in, c.at);
    for (const PlannedFault &f : options.faults) sim::card_fault(f.slot, f.fault, f.block, f.times);
    signal(SIGQUIT, on_key);
    poll_key(nullptr);
    return true;
}

bool start_print(const std::string &name) {
    const std::string path = std::string(SD_Driver_Number) + "/" + name;
    return Sd_print_start(path.c_str());
}

}  // namespace card_cli
