// printer-sim's cards: the images for the two slots, when the SDIO card is pulled
// and put back, faults, and the key that pulls or inserts it during a run.
#pragma once

#include <string>
#include <vector>

#include "sd_cards.h"

namespace card_cli {

struct PlannedChange {
    bool in;
    sim::Tick at;
};
struct PlannedFault {
    sim::CardSlot slot;
    sim::CardFault fault;
    uint64_t block;
    uint32_t times;
};
struct CliOptions {
    std::string image[2];  // by slot: SDIO, SPI
    sim::CardKind kind[2] = {sim::CardKind::AUTO, sim::CardKind::AUTO};
    std::vector<PlannedChange> changes;  // of the SDIO card
    std::vector<PlannedFault> faults;
};

constexpr const char *KIND_SYNTAX = "KIND";
constexpr const char *KIND_HELP_SD =
    "the --sd card's kind: v1, v2 (standard capacity), v2hc (high capacity), mmc, stuck-idle, "
    "silent or garbage (default: v2hc above 2 GB, else v2)";
constexpr const char *KIND_HELP_SD2 = "the --sd2 card's kind, as for --sd-kind";
constexpr const char *FAULT_SYNTAX = "KIND[:BLOCK[:TIMES]]";
constexpr const char *FAULT_HELP_SD =
    "a fault of the --sd card: KIND differing-read (the data differs from the previous read), "
    "read-error or pull (the card leaves half way through a block), on reads of BLOCK (default "
    "any), TIMES times (default 1); may be repeated";
constexpr const char *FAULT_HELP_SD2 = "a fault of the --sd2 card, as for --sd-fault";

bool parse_kind(const char *text, sim::CardKind *kind);
bool parse_fault(sim::CardSlot slot, const char *text, CliOptions &options);
bool parse_change(bool in, const char *seconds, CliOptions &options);
// After the board reset: the cards in their slots, changes and faults planned,
// the key armed. False (and a message on stderr) when an image cannot be opened.
bool apply(const CliOptions &options);
// Once the firmware is up: a print of the card's file `name` (relative to the root),
// as the card browser starts one. False when the path does not fit.
bool start_print(const std::string &name);

}  // namespace card_cli
