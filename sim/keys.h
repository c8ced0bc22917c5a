// Timed operator input for printer-sim (--keys FILE): what a person does at the
// panel and the card slot, one action per line,
//   SECONDS ACTION [ARG]
// SECONDS being virtual time since power-on (a decimal number), ACTION one of
//   turn N       N detents of the knob, negative backwards (one every 40 ms)
//   press [S]    push the knob and let go (after S seconds; default 0.15)
//   card out     pull the card from the slot
//   card in      put a card into the slot
//   snap FILE    the display as a PNG at that moment
// Blank lines and lines starting with '#' are ignored. Actions run in the order
// of their times (lines with equal times in file order); turns queue behind the
// turn before them, presses behind the press before them.
#pragma once

#include <string>
#include <vector>

#include "sim.h"

namespace keys {

enum class Kind : uint8_t { TURN, PRESS, CARD_OUT, CARD_IN, SNAP };

struct Action {
    sim::Tick at;
    Kind kind;
    int detents;       // TURN
    sim::Tick hold;    // PRESS
    std::string file;  // SNAP
    unsigned line;     // in the file, for messages
};

// Largest turn one line may ask for, and the latest time (about a day).
constexpr int MAX_DETENTS = 10000;
constexpr double MAX_SECONDS = 100000;

// Reads a whole script. On a line it cannot read: false, and `error` says
// "LINE: what is wrong" (the first such line).
bool parse(const std::string &text, std::vector<Action> *actions, std::string *error);
// The same for a file; `error` then starts with the file's name.
bool load(const std::string &path, std::vector<Action> *actions, std::string *error);

// After power-on (the world attached): the actions happen at their times.
// A snap that cannot write its file says so on stderr and the run goes on.
void schedule(const std::vector<Action> &actions);
// Every scheduled action has happened, turns and presses to their end.
bool finished();

// The card in the SDIO slot pulled or put back (sim::card_set_present): its
// card-detect switch (PC7) closes while it is in.
void set_card(bool inserted);

}  // namespace keys
