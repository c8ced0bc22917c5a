// The simulated cards: their images, presence in the slot, faults and counters.
// The protocol models (sd_bus_card.cpp, spi_card.cpp) read and write blocks here.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <map>
#include <vector>

#include "cards_internal.h"
#include "sim_internal.h"

namespace sim {
namespace cards {
namespace {

// Holds one record per slot: an image read from a file or a caller's buffer, with written blocks
// kept in memory on top. Insertion goes through put_in(), which replaces the whole record and then
// restarts the protocol model; pulling and returning a card only flips its presence and keeps the
// rest. Reads fetch the stored block first and then apply at most one planned fault to the
// outgoing copy. Timed presence changes wait in a sorted list served by one event slot. The limit
// below is 2 GiB in blocks, 4194304; only a larger card becomes high-capacity under AUTO.
constexpr uint64_t HIGH_CAPACITY_ABOVE_BLOCKS = 2ull * 1024 * 1024 * 1024 / BLOCK_BYTES;

// A plan lets `skip` matching reads through, then applies to the next `times` of them: skip 2,
// times 1 hits only the third read.
struct FaultPlan {
    CardFault fault;
    uint64_t block;
    uint32_t skip;
    uint32_t times;
};

struct PlannedChange {
    CardSlot slot;
    bool in;
    Tick when;
};

// The record owns `fd`, which close_image() closes, but only borrows `bytes`. At most one of them
// is set; `written` takes precedence over either.
struct Card {
    bool inserted = false;
    bool present = false;
    CardOptions options;
    CardKind kind = CardKind::SD_V2_SC;
    int fd = -1;
    const uint8_t *bytes = nullptr;
    uint64_t size = 0;
    uint64_t blocks = 0;
    std::map<uint64_t, std::array<uint8_t, BLOCK_BYTES>> written;
    std::vector<FaultPlan> faults;
    CardStats stats;
    uint32_t rng = 1;
    uint32_t differing_reads = 0;
};

// Built at first use: sim::reset() also runs from a static constructor elsewhere.
Card *slots() {
    static Card cards[2];
    return cards;
}
std::vector<PlannedChange> &planned() {  // in time order
    static std::vector<PlannedChange> changes;
    return changes;
}

Card &card(CardSlot slot) { return slots()[static_cast<unsigned>(slot)]; }

void power_cycle(CardSlot slot) {
    if (slot == CardSlot::SDIO)
        sd_bus_card_power_cycle();
    else
        spi_card_power_cycle();
}

// The card-detect switch of the SDIO slot: closed (low) while a card is in, open
// (the pin's pull-up) while not.
void update_detect_pin() {
    if (card(CardSlot::SDIO).present)
        pin_drive(SD_DETECT_PIN, false);
    else
        pin_release(SD_DETECT_PIN);
}

// Resetting the whole record also drops written blocks, planned faults and counters, so faults for
// a new card must be planned after its insertion. The descriptor has to be closed before the reset
// overwrites it with -1.
void close_image(Card &c) {
    if (c.fd >= 0) close(c.fd);
    c = Card();
}

bool put_in(CardSlot slot, int fd, const uint8_t *bytes, uint64_t size,
            const CardOptions &options) {
    Card &c = card(slot);
    close_image(c);
    if (size == 0) {
        if (fd >= 0) close(fd);
        update_detect_pin();
        return false;
    }
    c.fd = fd;
    c.bytes = bytes;
    c.size = size;
    c.options = options;
    // Rounds a partial last block up: a 1000-byte image gives 2 blocks. An explicit count may
    // exceed the image, and the blocks past its end then read as zeros.
    c.blocks = options.blocks ? options.blocks : (size + BLOCK_BYTES - 1) / BLOCK_BYTES;
    c.kind = options.kind != CardKind::AUTO          ? options.kind
             : c.blocks > HIGH_CAPACITY_ABOVE_BLOCKS ? CardKind::SD_V2_HC
                                                     : CardKind::SD_V2_SC;
    // A zero seed is replaced because xorshift would stay at zero forever.
    c.rng = options.seed ? options.seed : 1;
    c.inserted = c.present = true;
    power_cycle(slot);
    if (slot == CardSlot::SPI) spi_card_attach();
    update_detect_pin();
    return true;
}

void read_image(const Card &c, uint64_t block, uint8_t *out) {
    memset(out, 0, BLOCK_BYTES);
    const auto w = c.written.find(block);
    if (w != c.written.end()) {
        memcpy(out, w->second.data(), BLOCK_BYTES);
        return;
    }
    const uint64_t offset = block * BLOCK_BYTES;
    // Past the image the zero fill stands. In a 1000-byte image, block 1 starts at 512, so 488
    // bytes are copied and the last 24 stay zero.
    if (offset >= c.size) return;
    const size_t n =
        static_cast<size_t>(c.size - offset < BLOCK_BYTES ? c.size - offset : BLOCK_BYTES);
    if (c.bytes) {
        memcpy(out, c.bytes + offset, n);
    } else if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
               pread(c.fd, out, n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) {
        memset(out, 0, BLOCK_BYTES);  // an unreadable image reads as erased
    }
}

// The fault planned for this read of `block`, if any (consumed).
bool take_fault(Card &c, uint64_t block, CardFault *fault) {
    // Plans are tried in the order they were added. One still skipping counts this read and passes
    // it on to the next plan; the first that fires ends the search, so later plans do not count
    // the read.
    for (size_t i = 0; i < c.faults.size(); i++) {
        FaultPlan &f = c.faults[i];
        if (f.block != CARD_ANY_BLOCK && f.block != block) continue;
        if (f.skip > 0) {
            f.skip--;
            continue;
        }
        *fault = f.fault;
        if (--f.times == 0) c.faults.erase(c.faults.begin() + static_cast<long>(i));
        c.stats.faults_applied++;
        return true;
    }
    return false;
}

// One event slot serves all planned changes, so every change already due is applied here and the
// slot is then set again for the earliest one left.
void on_planned_change(void *) {
    std::vector<PlannedChange> &changes = planned();
    while (!changes.empty() && changes.front().when <= now()) {
        // Copied out because the erase invalidates a reference to the front element.
        const PlannedChange change = changes.front();
        changes.erase(changes.begin());
        card_set_present(change.slot, change.in);
    }
    if (!changes.empty()) event_at(event_slot(on_planned_change, nullptr), changes.front().when);
}

}  // namespace

bool inserted(CardSlot slot) { return card(slot).inserted; }
bool present(CardSlot slot) { return card(slot).inserted && card(slot).present; }
CardKind kind(CardSlot slot) { return card(slot).kind; }
const CardOptions &options(CardSlot slot) { return card(slot).options; }
uint64_t capacity_blocks(CardSlot slot) { return card(slot).blocks; }
CardStats &stats(CardSlot slot) { return card(slot).stats; }

bool high_capacity(CardSlot slot) { return kind(slot) == CardKind::SD_V2_HC; }
bool version_2(CardSlot slot) {
    const CardKind k = kind(slot);
    return k == CardKind::SD_V2_SC || k == CardKind::SD_V2_HC || k == CardKind::STUCK_IDLE;
}
uint64_t addressable_blocks(CardSlot slot) {
    constexpr uint64_t SDSC_MAX_BLOCKS = 4ull * 1024 * 1024 * 1024 / BLOCK_BYTES;
    const uint64_t n = capacity_blocks(slot);
    // 4 GiB is 8388608 blocks, the reach of 32-bit byte addresses; high-capacity cards are
    // addressed by block and are not cut off.
    return !high_capacity(slot) && n > SDSC_MAX_BLOCKS ? SDSC_MAX_BLOCKS : n;
}

uint32_t noise(CardSlot slot) {
    uint32_t &x = card(slot).rng;  // xorshift32
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

BlockRead read_block(CardSlot slot, uint64_t block, uint8_t *out) {
    Card &c = card(slot);
    // Faults below alter only `out`, never the stored block, so a retry returns good data once the
    // plan is used up.
    read_image(c, block, out);
    c.stats.blocks_read++;
    c.stats.last_block = block;
    BlockRead result{false, BLOCK_BYTES};
    CardFault fault;
    if (!take_fault(c, block, &fault)) return result;
    switch (fault) {
    case CardFault::DIFFERING_READ: {
        // A different byte (or bit) each time, so two altered reads differ as well.
        const uint32_t n = c.differing_reads++;
        out[(noise(slot) + n) % BLOCK_BYTES] ^= static_cast<uint8_t>(1u << (n % 8));
        break;
    }
    case CardFault::READ_ERROR:
        result.error = true;
        out[noise(slot) % BLOCK_BYTES] ^= 0xFF;
        break;
    // The block is left whole and the card still present; the result only tells the caller to stop
    // after 256 bytes.
    case CardFault::PULL_MID_READ: result.pull_at = BLOCK_BYTES / 2; break;
    }
    return result;
}

// The image itself is never modified. The block lives in `written`, survives a pull and return,
// and is lost when the slot is next filled, emptied or reset.
void write_block(CardSlot slot, uint64_t block, const uint8_t *in) {
    Card &c = card(slot);
    memcpy(c.written[block].data(), in, BLOCK_BYTES);
    c.stats.blocks_written++;
    c.stats.last_block = block;
}

void pull_now(CardSlot slot) { card_set_present(slot, false); }

}  // namespace cards

using namespace cards;

void detail::cards_reset() {
    for (CardSlot slot : {CardSlot::SDIO, CardSlot::SPI}) close_image(card(slot));
    planned().clear();
    update_detect_pin();
    sd_bus_card_power_cycle();
    spi_card_power_cycle();
}

bool card_insert(CardSlot slot, const char *image_path, const CardOptions &options) {
    const int fd = open(image_path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        // A size of zero makes put_in() empty the slot, so a failed open does not leave the
        // previous card in place.
        put_in(slot, -1, nullptr, 0, options);
        return false;
    }
    return put_in(slot, fd, nullptr, static_cast<uint64_t>(st.st_size), options);
}

// The image is not copied: the buffer must stay valid while the card is in the slot. A null image
// counts as size zero, which empties the slot and returns false.
bool card_insert_bytes(CardSlot slot, const uint8_t *image, size_t size,
                       const CardOptions &options) {
    return put_in(slot, -1, image, image ? size : 0, options);
}

void card_remove(CardSlot slot) {
    close_image(card(slot));
    power_cycle(slot);
    update_detect_pin();
}

void card_set_present(CardSlot slot, bool in) {
    Card &c = card(slot);
    // Without a change there is no power cycle, so repeating the current state does not disturb a
    // transfer in progress.
    if (c.present == in) return;
    c.present = in;
    power_cycle(slot);
    update_detect_pin();
}

bool card_present(CardSlot slot) { return card(slot).present; }

// Inserting after entries with an equal time keeps call order, so a pull and a return planned for
// the same tick run as requested. The slot is always set to the front entry, which may be earlier
// than this one.
void card_set_present_at(CardSlot slot, bool in, Tick when) {
    std::vector<PlannedChange> &changes = planned();
    size_t i = 0;
    while (i < changes.size() && changes[i].when <= when) i++;
    changes.insert(changes.begin() + static_cast<long>(i), PlannedChange{slot, in, when});
    event_at(event_slot(on_planned_change, nullptr), changes.front().when);
}

void card_fault(CardSlot slot, CardFault fault, uint64_t block, uint32_t times, uint32_t skip) {
    // A zero count must not be stored: take_fault() decrements before testing for zero, so it
    // would wrap and the fault would keep firing.
    if (times > 0) card(slot).faults.push_back(FaultPlan{fault, block, skip, times});
}

void card_clear_faults(CardSlot slot) { card(slot).faults.clear(); }

const CardStats &card_stats(CardSlot slot) { return card(slot).stats; }

}  // namespace sim
