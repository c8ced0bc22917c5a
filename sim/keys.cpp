// The --keys script: parsing and playing it on the encoder and the card slot.
#include "keys.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "encoder.h"
#include "lcd.h"
#include "sd_cards.h"

namespace keys {
namespace {

constexpr double DEFAULT_HOLD_S = 0.15;
constexpr double MAX_HOLD_S = 600;

// Rounds to the nearest tick instead of cutting off, so a decimal such as 0.15 that a double holds
// slightly low does not lose a tick.
sim::Tick ticks_of(double seconds) {
    return static_cast<sim::Tick>(std::llround(seconds * sim::CORE_HZ));
}

// The first character must be a digit or a dot, because strtod on its own would also take leading
// spaces, a sign, "inf" or "nan". Both ends of the range 0 to limit are accepted.
bool read_seconds(const std::string &word, double limit, double *out) {
    if (word.empty() || !(isdigit(static_cast<unsigned char>(word[0])) || word[0] == '.'))
        return false;
    char *end = nullptr;
    errno = 0;
    *out = strtod(word.c_str(), &end);
    // A rest after the number fails the *end test: "1.5s" stops at the s, and a lone "." converts
    // nothing, so end stays on the dot. errno rejects values a double cannot hold.
    return errno == 0 && *end == 0 && std::isfinite(*out) && *out >= 0 && *out <= limit;
}

bool read_detents(const std::string &word, int *out) {
    char *end = nullptr;
    errno = 0;
    const long n = strtol(word.c_str(), &end, 10);
    // The range is tested on the long, before the cast to int could cut it. 10000 and -10000 pass,
    // 10001 and 0 do not, and "3x" fails because end stops at the x.
    if (word.empty() || *end != 0 || errno != 0 || n == 0 || n > MAX_DETENTS || n < -MAX_DETENTS)
        return false;
    *out = static_cast<int>(n);
    return true;
}

// One line that is not blank or a comment; false with the reason.
bool parse_line(const std::vector<std::string> &words, Action *a, std::string *why) {
    double seconds;
    // words[0] exists because parse() skips lines without words.
    if (!read_seconds(words[0], MAX_SECONDS, &seconds)) {
        *why = "\"" + words[0] + "\" is not a time in seconds";
        return false;
    }
    a->at = ticks_of(seconds);
    if (words.size() < 2) {
        *why = "no action after the time";
        return false;
    }
    const std::string &action = words[1];
    // At least two words are certain here, so the unsigned subtraction cannot wrap.
    const size_t args = words.size() - 2;
    if (action == "turn") {
        a->kind = Kind::TURN;
        // The count is tested first, since words[2] exists only when there is an argument.
        if (args != 1 || !read_detents(words[2], &a->detents)) {
            *why = "turn takes a whole number of detents, not 0, at most " +
                   std::to_string(MAX_DETENTS) + " each way";
            return false;
        }
    } else if (action == "press") {
        a->kind = Kind::PRESS;
        double hold = DEFAULT_HOLD_S;
        // Without an argument hold keeps its default. read_seconds() lets 0 through, so "press 0"
        // has to be refused separately.
        if (args > 1 || (args == 1 && (!read_seconds(words[2], MAX_HOLD_S, &hold) || hold <= 0))) {
            *why = "press takes at most one argument, the seconds the knob is held down";
            return false;
        }
        a->hold = ticks_of(hold);
    } else if (action == "card") {
        if (args != 1 || (words[2] != "in" && words[2] != "out")) {
            *why = "card is followed by in or out";
            return false;
        }
        a->kind = words[2] == "in" ? Kind::CARD_IN : Kind::CARD_OUT;
    } else if (action == "snap") {
        a->kind = Kind::SNAP;
        if (args != 1) {
            *why = "snap takes one file name (no spaces)";
            return false;
        }
        a->file = words[2];
    } else {
        *why = "unknown action \"" + action + "\" (turn, press, card, snap)";
        return false;
    }
    return true;
}

// ------------------------------------------------------------ playing
struct Player {
    // Playback state: actions before next have been handed to perform(), the rest are still to
    // come in time order. slot is the event that wakes on_action_time().
    std::vector<Action> actions;
    size_t next = 0;
    int slot = -1;
};
Player player;

void perform(const Action &a) {
    switch (a.kind) {
    case Kind::TURN: encoder::turn(a.detents); break;
    case Kind::PRESS: encoder::press(a.hold); break;
    case Kind::CARD_OUT: set_card(false); break;
    case Kind::CARD_IN: set_card(true); break;
    case Kind::SNAP:
        if (!lcd::write_png(a.file))
            fprintf(stderr, "printer-sim: keys line %u: cannot write %s\n", a.line, a.file.c_str());
        break;
    }
}

// Runs every action that is due, so lines with equal times share one event, then arms the event
// for the next later one. After the last action nothing is armed again.
void on_action_time(void *) {
    while (player.next < player.actions.size() && player.actions[player.next].at <= sim::now())
        perform(player.actions[player.next++]);
    if (player.next < player.actions.size())
        sim::event_at(player.slot, player.actions[player.next].at);
}

}  // namespace

bool parse(const std::string &text, std::vector<Action> *actions, std::string *error) {
    actions->clear();
    std::istringstream in(text);
    std::string raw;
    // Blank and comment lines are counted too, so the number in a message is the line's place in
    // the file.
    for (unsigned number = 1; std::getline(in, raw); number++) {
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        std::istringstream line(raw);
        std::vector<std::string> words;
        for (std::string w; line >> w;) words.push_back(w);
        if (words.empty() || words[0][0] == '#') continue;
        // Zeroed, so the fields a kind does not use hold 0 or an empty name.
        Action a{};
        a.line = number;
        std::string why;
        if (!parse_line(words, &a, &why)) {
            *error = std::to_string(number) + ": " + why;
            return false;
        }
        actions->push_back(a);
    }
    // on_action_time() looks only at the next action, so a later time standing first would hold
    // back the ones behind it. The stable sort keeps equal times in file order.
    std::stable_sort(actions->begin(), actions->end(),
                     [](const Action &x, const Action &y) { return x.at < y.at; });
    return true;
}

bool load(const std::string &path, std::vector<Action> *actions, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot read";
        return false;
    }
    std::stringstream text;
    // An empty file sets the fail bit on text, which does no harm: str() is still empty and
    // parse() succeeds with no actions.
    text << in.rdbuf();
    // parse() reports "3: reason", which becomes "path:3: reason" below.
    if (parse(text.str(), actions, error)) return true;
    *error = path + ":" + *error;
    return false;
}

// Takes a copy, so the caller's list may go away. The list must be sorted by time, as parse()
// leaves it, because the first event is set from actions[0].
void schedule(const std::vector<Action> &actions) {
    player.actions = actions;
    player.next = 0;
    player.slot = sim::event_slot(on_action_time, nullptr);
    if (!actions.empty()) sim::event_at(player.slot, actions[0].at);
}

// next moves on as soon as a turn or press is handed over, while the encoder may still be playing
// it, so both have to be done.
bool finished() { return player.next >= player.actions.size() && encoder::idle(); }

void set_card(bool inserted) { sim::card_set_present(sim::CardSlot::SDIO, inserted); }

}  // namespace keys
