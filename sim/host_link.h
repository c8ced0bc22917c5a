// The host end of the simulated printer's serial link, for printer-sim.
//
// Three ways to be the host:
// - the terminal: what is typed goes to the chip, what the chip sends is shown;
// - a pseudo-terminal for host programs (the printer powers on when a host first
//   opens it);
// - the file streamer: a G-code file sent as a host sends it (line numbers, XOR
//   checksums, waiting for "ok", answering "Resend: "), unpaced.
//
// The link owns the run: it calls the caller's power-on function (board reset,
// world models, flash), installs its byte sink, wait hook, pacing and reset
// handler, then runs the firmware (main_startup, main-loop passes) until the run
// ends. Interactive links poll their file descriptor from the wait hook at most
// once per millisecond of wall time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "sim.h"

namespace host_link {

// Board reset, world models and flash; the link installs its own hooks after it.
using PowerOn = void (*)(void *ctx);
// Called with the same context once the firmware's start-up has ended, before its
// first main-loop pass (what the operator does at power-on); may be null.
using Started = void (*)(void *ctx);

// ------------------------------------------------------------ line preparation
// The text a host sends for one line of a G-code file: comment (from ';') and
// surrounding blanks removed, tabs as blanks, control bytes dropped. Returns the
// commands of the line: the firmware ends a line at ':', so a line holding several
// commands separated by ':' becomes several lines. An existing "*checksum" suffix
// is cut. A blank or comment-only line gives none.
std::vector<std::string> prepare_line(const std::string &raw);
// "N<n> <text>*<checksum>\n": the checksum is the XOR of every byte before '*'.
std::string numbered_line(long n, const std::string &text);
// Longest line the firmware takes in (line end excluded).
constexpr size_t MAX_WIRE_LINE = 127;

// ------------------------------------------------------------ the file streamer
struct SendOptions {
    std::string path;
    // Numbered lines sent ahead of their "ok". Two keep the wire busy while the
    // firmware answers the line before; four also cover replies longer than a line.
    unsigned window = 4;
    // Test aid: flip one bit in one of every N bytes put on the wire, on average,
    // at most one byte per line (a fixed pseudo-random choice of bytes and bits;
    // 0 = clean link).
    uint32_t corrupt_every = 0;
    // Test aid: damage only the first transmission of line `damage_line`, at the
    // first `damage_char` in it, by XOR with `damage_mask` (-1: none).
    long damage_line = -1;
    char damage_char = 0;
    uint8_t damage_mask = 0;
    // A line that waits longer than this for its "ok" ends the run as failed
    // (M109, M190, G28 and long dwells legitimately take minutes).
    double line_timeout_s = 30 * 60;
    // On a link that damages bytes (errors seen, or damage injected): with lines
    // in flight and nothing heard for this long, the streamer resends from the
    // oldest unacknowledged line. The firmware answers a line it already has with
    // the number it expects, so a line lost without a reply cannot stall the
    // stream. (A clean simulated link loses nothing; there a missing "ok" is left
    // to line_timeout_s.)
    double probe_after_s = 1;
    bool progress = true;  // progress bar on stderr
    // While this returns true, a stream that has ended keeps the printer running
    // (timed operator input still to come); nullptr: the run ends with the stream.
    // A card print that is still running keeps it running in any case, also after
    // the printer reported a fault, until the print has ended.
    bool (*keep_running)() = nullptr;
    Started started = nullptr;
};

struct SendReport {
    uint64_t sent = 0;        // numbered lines of the stream (the M110 reset line included)
    uint64_t ok = 0;          // lines acknowledged by an "ok", each once
    uint64_t resends = 0;     // retransmissions of lines already sent
    uint64_t errors = 0;      // "Error:" lines received
    uint64_t wire_bytes = 0;  // bytes put on the wire, retransmissions included
    double virtual_s = 0;     // first byte of the first line to the last "ok"
    double wall_s = 0;        // the whole run, power-on included
    bool complete = false;    // every line acknowledged
    std::string failure;      // why the run ended early, empty when complete
    // The card print the run saw, if any: how it ended ("done", "stopped",
    // "card-failed", "tripped", "open-failed"; "running" when the run ended first)
    // and its time from start to end in virtual seconds.
    std::string card;
    double card_s = 0;
    // Pure wire time of the bytes sent: 10 bits each at 115200 baud.
    double wire_s() const;
};

// Reads and prepares the file (false and a message when it cannot be streamed:
// unreadable, or a line too long for the firmware's 127-character lines). M110
// lines of the file are left out: the stream numbers its lines itself.
bool load_program(const std::string &path, std::vector<std::string> *texts, std::string *error);
// Powers the printer on, waits for its boot announcement to end, then streams.
// Firmware output other than "ok" lines goes to stdout.
SendReport run_send(const SendOptions &options, PowerOn power_on, void *ctx);
// "sent=N ok=N resends=N errors=N virtual_s=X wall_s=Y", then " card=HOW card_s=S"
// when a card print ran.
std::string summary_line(const SendReport &report);

// ------------------------------------------------------------ interactive links
// Called on a system reset requested by the firmware, with the arguments that let
// a fresh process take over the link; must not return (it re-executes the program).
using Restart = void (*)(const std::vector<std::string> &extra_args);

struct LinkOptions {
    bool pty = false;       // pseudo-terminal instead of the terminal
    std::string link_path;  // with pty: also a symlink to the pseudo-terminal
    double speed = 1;       // virtual seconds per wall second; 0 = unpaced
    // After a restart: the pseudo-terminal's master and the link's own slave handle
    // inherited from the process before the reset (-1: open a new one).
    int resume_master = -1;
    int resume_slave = -1;
    Restart restart = nullptr;
    // The terminal link on a terminal: the display drawn above the console and
    // the knob on the arrow keys and Enter (terminal_panel.h).
    bool panel = false;
    Started started = nullptr;
};
// Hidden option through which a restarted process takes over the pseudo-terminal.
constexpr const char *RESUME_PTY_OPTION = "--resume-pty";

// Runs until end of input (Ctrl-D, or the pipe closed) or Ctrl-C / SIGTERM / SIGHUP.
// Returns the exit status.
int run_interactive(const LinkOptions &options, PowerOn power_on, void *ctx);

}  // namespace host_link
