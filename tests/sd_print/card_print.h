// Shared by the SD print tests: a card made from files, the firmware booted with it
// in the slot, and what the host link and the job show.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cards.h"
#include "harness.h"
#include "main.h"
#include "sd_cards.h"
#include "sd_print.h"

namespace card_print {

constexpr sim::Tick BOOT_QUIET = 300 * sim::MS;  // the boot announcement is over

// The image of a card holding `files` (made once, kept for later test processes).
inline std::string card_of(const std::vector<CardFile> &files, const std::string &options = "") {
    CardRecipe recipe;
    recipe.options = options;
    recipe.files = files;
    for (const CardFile &f : files) {
        const size_t slash = f.path.rfind('/');
        if (slash != std::string::npos) recipe.dirs.push_back(f.path.substr(0, slash));
    }
    return make_card(recipe);
}

// Power-up with the card in the slot, the boot announcement over and taken.
inline void boot_with(const std::string &image, const sim::CardOptions &card = sim::CardOptions()) {
    harness::boot(false);
    ASSERT_TRUE(sim::card_insert(sim::CardSlot::SDIO, image.c_str(), card)) << image;
    main_startup();
    harness::run_for(BOOT_QUIET);
}

// Runs until the job has ended (or the limit); true when it has.
inline bool run_until_idle(sim::Tick limit = 600 * sim::SECOND) {
    return harness::run_until([] { return !Sd_print_active(); }, limit);
}

// Sends a host line and runs until its answer is in (`oks` lines that begin with
// "ok", whole: two for M20); returns what arrived meanwhile, without the reports of
// the file's own M105 lines ("B:..."), and adds all of it to `all`.
inline std::string host_line(const std::string &line, std::string *all = nullptr,
                             sim::Tick limit = 120 * sim::SECOND, size_t oks = 1) {
    const size_t start = harness::output().size();
    harness::send(line + "\n");
    harness::run_until(
        [start, oks] {
            const std::string &out = harness::output();
            size_t seen = 0;
            for (size_t at = out.find("ok", start); at != std::string::npos;
                 at = out.find("ok", at + 1))
                if ((at == start || out[at - 1] == '\n') && out.find('\n', at) != std::string::npos)
                    seen++;
            return seen >= oks;
        },
        limit);
    const std::string got = harness::output().substr(start);
    harness::take_output();
    if (all) *all += got;
    std::string reply;
    // A line the file's output had begun before the host line was sent ends first.
    size_t first = 0;
    if (start > 0 && harness::output()[start - 1] != '\n') first = got.find('\n') + 1;
    for (size_t at = first; at < got.size();) {
        size_t end = got.find('\n', at);
        end = end == std::string::npos ? got.size() : end + 1;
        if (got.compare(at, 2, "B:") != 0) reply += got.substr(at, end - at);
        at = end;
    }
    return reply;
}

// Nozzle targets in tenths of a degree from the temperature reports in `out`, with
// or without the "ok " a host's M105 gets.
inline std::vector<int> reported_targets(const std::string &out) {
    static const std::regex report("B:[-0-9.]+ /[-0-9.]+ T0:[-0-9.]+ /([0-9]+)\\.([0-9])");
    std::vector<int> targets;
    for (std::sregex_iterator it(out.begin(), out.end(), report), end; it != end; ++it)
        targets.push_back(std::stoi((*it)[1]) * 10 + std::stoi((*it)[2]));
    return targets;
}

// A file whose k-th group sets the nozzle target to k/10 degrees, reports it and
// moves the head 0.1 mm on along Y: the reports and the traced Y tell how often
// each group ran. It starts homed and lowered into the printable space, relative.
inline std::string numbered_groups(int groups) {
    std::string text = "G28\nG1 Z100 F6000\nM140 S50\nG91\n";
    for (int k = 1; k <= groups; k++) {
        text += "M104 S" + std::to_string(k / 10) + "." + std::to_string(k % 10) + "\n";
        text += "M105\nG1 Y0.1 F1200\n";
    }
    return text + "G90\n";
}

}  // namespace card_print
