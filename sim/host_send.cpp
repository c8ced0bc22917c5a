// The file streamer: a host that sends a G-code file over the simulated link.
//
// Protocol, as the firmware's line intake sees it:
// - The stream starts, once the boot announcement has ended, with "N0 M110 N0*xx"
//   alone; N1... follow once it is acknowledged.
// - Up to `window` lines are on their way ahead of their "ok", so the wire stays
//   busy while the firmware executes and answers the line before.
// - The firmware accepts numbered lines strictly in order and executes them in
//   order, so the k-th "ok" acknowledges line k (an "ok" right after a "Resend: "
//   line belongs to that rejection, one right after "End file list" to an M20
//   listing, not to a line).
// - "Resend: N" after a line-number error (and the queue-full and reply-lost
//   notices) names the line the firmware expects next: lines before N are taken.
//   After a checksum error it names the rejected line. The stream goes back to N
//   and sends on from there. The lines already in flight behind the rejected one
//   each draw the same "Resend: N"; those duplicates are ignored.
// - A line that corruption turned into a fragment without number and checksum is
//   executed by the firmware and answered with an "ok" that acknowledges nothing;
//   the next line-number error then names a line the stream had counted as done,
//   and the stream goes back to it. Because the last lines of a file have no
//   successor to reveal this, a run that saw link errors ends by sending its last
//   line once more: "Resend: <one past the last>" confirms that every line was
//   taken.
// - A card print (started by the file's M23/M24, or at power-on) keeps the run
//   going once the stream has ended, until the print has ended; its outcome and
//   time go into the summary.
#include <ctype.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include "host_link.h"
#include "main.h"
#include "sd_print.h"
#include "serial_print.h"

namespace host_link {

namespace {

// No byte from the chip for this long after start-up: the announcement has ended.
constexpr sim::Tick BOOT_QUIET = 50 * sim::MS;
constexpr sim::Tick NEVER_PROBE = UINT64_MAX / 2;
constexpr size_t MAX_REPLY = 512;  // longer reply lines are cut (never expected)

volatile sig_atomic_t interrupted;  // Ctrl-C or SIGTERM: end with the summary
void on_signal(int) { interrupted = 1; }

double wall_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

sim::Tick ticks_of(double seconds) {
    if (seconds <= 0) return 0;
    if (seconds >= 1e9) return UINT64_MAX / 2;
    return static_cast<sim::Tick>(seconds * static_cast<double>(sim::CORE_HZ));
}

double seconds_of(sim::Tick ticks) {
    return static_cast<double>(ticks) / static_cast<double>(sim::CORE_HZ);
}

bool starts_with(const std::string &text, const char *prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

class Streamer {
public:
    Streamer(std::vector<std::string> lines, const SendOptions &options)
        : lines_(std::move(lines)),
          total_(static_cast<long>(lines_.size())),
          window_(options.window ? options.window : 1),
          corrupt_every_(options.corrupt_every),
          damage_line_(options.damage_line),
          damage_char_(options.damage_char),
          damage_mask_(options.damage_mask),
          timeout_(ticks_of(options.line_timeout_s)),
          timeout_s_(options.line_timeout_s),
          probe_after_(ticks_of(options.probe_after_s)),
          progress_(options.progress),
          keep_running_(options.keep_running) {
        report_.sent = static_cast<uint64_t>(total_);
    }

    void startup_done() {
        startup_done_ = true;
        wake_at_ = 0;
    }

    // Sink: every byte the chip transmits.
    void on_byte(uint8_t byte) {
        last_heard_ = sim::now();
        if (byte == '\n') {
            on_reply(reply_);
            reply_.clear();
            wake_at_ = 0;  // the state may have changed: look at once
        } else if (byte != '\r' && reply_.size() < MAX_REPLY) {
            reply_.push_back(static_cast<char>(byte));
        }
    }

    // Wait hook: start, send, probe, time out, end the run. Called on every
    // board_wait, so it returns at once until a reply has come in or a time limit
    // may have passed.
    void poll() {
        track_card();
        const sim::Tick now = sim::now();
        if (now < wake_at_ && !interrupted) return;
        if (interrupted) {
            fail("interrupted");
            throw sim::Stop{};
        }
        act(now);
        wake_at_ = next_wake();
    }

    void fail(const std::string &why) {
        if (phase_ == Phase::FAILED) return;
        phase_ = Phase::FAILED;
        report_.failure = why;
        end_tx_ = sim::now();
        finish_progress();
    }

    SendReport report() const {
        SendReport r = report_;
        r.ok = static_cast<uint64_t>(acked_);
        r.complete = phase_ == Phase::DONE;
        const sim::Tick end =
            phase_ == Phase::DONE || phase_ == Phase::FAILED ? end_tx_ : sim::now();
        r.virtual_s = streaming_ ? seconds_of(end - first_tx_) : 0;
        if (!r.complete && r.failure.empty())
            r.failure = "the run ended before every line was acknowledged";
        if (card_seen_ || Sd_print_last_end() != SdPrintEnd::NONE) {
            r.card = card_active_ ? "running" : card_outcome(Sd_print_last_end());
            if (card_seen_)
                r.card_s = seconds_of((card_active_ ? sim::now() : card_end_) - card_start_);
        }
        return r;
    }

private:
    enum class Phase : uint8_t { BOOT, STREAM, VERIFY, DONE, FAILED };

    static const char *card_outcome(SdPrintEnd end) {
        switch (end) {
        case SdPrintEnd::DONE: return "done";
        case SdPrintEnd::STOPPED: return "stopped";
        case SdPrintEnd::CARD_FAILED: return "card-failed";
        case SdPrintEnd::TRIPPED: return "tripped";
        case SdPrintEnd::OPEN_FAILED: return "open-failed";
        case SdPrintEnd::NONE: break;
        }
        return "none";
    }

    // After a card print, what the printer said at its end has reached the host:
    // the transmit queue is empty and the last frame on the wire has ended.
    bool card_words_out(sim::Tick now) {
        if (!serial_tx_idle()) {
            tx_idle_since_ = 0;
            return false;
        }
        if (tx_idle_since_ == 0) tx_idle_since_ = now;
        return now >= tx_idle_since_ + sim::UART_BYTE_TICKS;
    }

    // The card print, looked at on every wait: when it starts and when it ends.
    void track_card() {
        const bool active = Sd_print_active();
        if (active == card_active_) return;
        card_active_ = active;
        if (active) {
            card_seen_ = true;
            card_start_ = sim::now();
        } else {
            card_end_ = sim::now();
        }
    }

    void act(sim::Tick now) {
        switch (phase_) {
        case Phase::BOOT:
            if (!startup_done_ || now - last_heard_ < BOOT_QUIET) return;
            phase_ = Phase::STREAM;
            streaming_ = true;
            first_tx_ = last_progress_ = last_heard_ = now;
            break;
        case Phase::STREAM:
        case Phase::VERIFY: break;
        case Phase::DONE:
            if (card_active_ || (keep_running_ && keep_running_())) return;
            if (card_seen_ && !card_words_out(now)) return;
            throw sim::Stop{};
        case Phase::FAILED:
            if (card_active_) return;  // the print ends on its own, as the printer ends it
            throw sim::Stop{};
        }
        if (in_flight()) {
            if (now - last_progress_ >= timeout_) {
                char why[96];
                snprintf(why, sizeof why, "line %ld got no ok within %g s of virtual time", acked_,
                         timeout_s_);
                fail(why);
                throw sim::Stop{};
            }
            if (now - last_heard_ >= probe_interval()) probe(now);
        }
        if (phase_ == Phase::VERIFY) {
            if (verify_send_) {
                verify_send_ = false;
                transmit(total_ - 1);
            }
            return;
        }
        const long window = acked_ == 0 ? 1 : static_cast<long>(window_);
        while (next_ < total_ && next_ - acked_ < window) transmit(next_++);
    }

    // Earliest time at which act() has something to do unless a reply comes first
    // (bytes heard since only move the probe later; act() checks again).
    sim::Tick next_wake() const {
        switch (phase_) {
        case Phase::BOOT: return startup_done_ ? last_heard_ + BOOT_QUIET : UINT64_MAX;
        case Phase::DONE:
        case Phase::FAILED: return 0;
        default: break;
        }
        if (!in_flight()) return UINT64_MAX;
        const sim::Tick timeout = last_progress_ + timeout_;
        const sim::Tick probe = last_heard_ + probe_interval();
        return timeout < probe ? timeout : probe;
    }

    // Firmware output a host console shows (every line but the bare "ok").
    static void show(const std::string &line) {
        fwrite(line.data(), 1, line.size(), stdout);
        fputc('\n', stdout);
    }

    bool in_flight() const {
        return (phase_ == Phase::STREAM && next_ > acked_) || phase_ == Phase::VERIFY;
    }

    void on_reply(const std::string &line) {
        if (line != "ok") show(line);       // "ok B:..." reports too
        if (phase_ == Phase::BOOT) return;  // the boot announcement, with its own "ok" lines
        if (starts_with(line, "ok")) {
            if (resend_ok_pending_) {
                resend_ok_pending_ = false;  // closes a rejection, acknowledges no line
            } else if (listing_ok_pending_) {
                listing_ok_pending_ =
                    false;  // closes an M20 file listing (its line's own ok follows)
            } else {
                on_ok();
            }
            return;
        }
        listing_ok_pending_ = line == "End file list";
        if (starts_with(line, "Error:")) {
            report_.errors++;
            if (!is_link_error(line)) {
                // The printer reports a fault of its own (thermal runaway, homing
                // failed, ...): a host stops the print there.
                fail("the printer reported: " + line);
                return;
            }
            checksum_error_ = line.find("checksum") != std::string::npos;
            if (phase_ != Phase::VERIFY) link_errors_ = true;
        } else if (starts_with(line, "Resend:")) {
            const long n = strtol(line.c_str() + strlen("Resend:"), nullptr, 10);
            resend_ok_pending_ = true;
            on_resend(n, !checksum_error_);
            checksum_error_ = false;
        }
    }

    // Errors of the line protocol, each followed by a resend request (or, for a
    // refused reply, replaced by one): the link, not the printer, is at fault.
    static bool is_link_error(const std::string &line) {
        static const char *const protocol[] = {"Line Number", "checksum", "command queue full",
                                               "reply lost"};
        for (const char *text : protocol)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    void on_ok() {
        if (phase_ == Phase::VERIFY) {
            finish();  // the last line had not been taken; now it has
            return;
        }
        if (phase_ != Phase::STREAM || acked_ >= next_) return;  // answers nothing sent
        acked_++;
        last_progress_ = sim::now();
        draw_progress();
        if (acked_ == total_) {
            if (link_errors_ || corrupt_every_ || damage_line_ >= 0) {
                phase_ = Phase::VERIFY;
                link_errors_ = false;
                verify_send_ = true;
            } else {
                finish();
            }
        }
    }

    // `expected`: the number is the line the firmware expects next (not the number
    // of a rejected line, as after a checksum error).
    void on_resend(long n, bool expected) {
        if (phase_ == Phase::VERIFY) {
            if (!expected) {
                verify_send_ = true;  // the confirming line itself arrived damaged
            } else if (n >= total_) {
                finish();
            } else {
                acked_ = next_ = n;  // lines from n on were counted on stray oks
                guard_count_ = 0;
                phase_ = Phase::STREAM;
                link_errors_ = true;
            }
            return;
        }
        if (phase_ != Phase::STREAM) return;
        if (acked_ == 0) {  // the reset line is alone on the wire: send it again
            next_ = 0;
            return;
        }
        if (guard_count_ > 0 && n == guard_n_) {
            guard_count_--;  // drawn by a line that was in flight behind the rejected one
            return;
        }
        if (expected && n < acked_) acked_ = n;  // stray oks had counted these lines
        if (n < acked_ || n > next_) return;     // a damaged number, or a line never sent
        guard_n_ = n;
        guard_count_ = next_ > n + 1 ? next_ - n - 1 : 0;
        next_ = n;
    }

    // The simulated wire loses nothing by itself, and the firmware answers every
    // line it refuses, so on a clean link a missing "ok" is a fault that the line
    // time limit reports. Only a link that damages bytes can lose a line silently.
    sim::Tick probe_interval() const {
        const bool lossy = corrupt_every_ != 0 || damage_line_ >= 0 || report_.errors != 0;
        return lossy ? probe_after_ : NEVER_PROBE;
    }

    // Nothing heard for a long time with lines in flight: a line may have been lost
    // without a reply. Sending again from the oldest unacknowledged line makes the
    // firmware name the line it expects (or take the lost one).
    void probe(sim::Tick now) {
        last_heard_ = now;
        if (phase_ == Phase::VERIFY) {
            verify_send_ = true;
            return;
        }
        next_ = acked_;
        guard_count_ = 0;
    }

    void transmit(long n) {
        std::string bytes = lines_[static_cast<size_t>(n)];
        if (corrupt_every_) {
            // At most one damaged byte per line: the XOR checksum finds any one
            // damaged byte, but not two damaged in the same bit.
            for (char &c : bytes) {
                if (next_random() % corrupt_every_ == 0) {
                    c = static_cast<char>(c ^ (1u << next_random() % 8));
                    break;
                }
            }
        }
        if (n == damage_line_ && n >= sent_high_) {
            const size_t at = bytes.find(damage_char_);
            if (at != std::string::npos) bytes[at] = static_cast<char>(bytes[at] ^ damage_mask_);
        }
        sim::uart_send(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        report_.wire_bytes += bytes.size();
        if (n < sent_high_) {
            report_.resends++;
        } else {
            sent_high_ = n + 1;
        }
    }

    // Where corruption strikes: a fixed sequence, so runs repeat, but not periodic,
    // which could hit the same byte of every retransmission of a window.
    uint32_t next_random() {
        random_ ^= random_ << 13;
        random_ ^= random_ >> 7;
        random_ ^= random_ << 17;
        return static_cast<uint32_t>(random_ >> 32);
    }

    void finish() {
        phase_ = Phase::DONE;
        end_tx_ = sim::now();
        finish_progress();
    }

    void draw_progress() {
        if (!progress_) return;
        const int percent = static_cast<int>(acked_ * 100 / (total_ ? total_ : 1));
        if (percent == drawn_percent_) return;
        drawn_percent_ = percent;
        constexpr int BAR = 40;
        char bar[BAR + 1];
        for (int i = 0; i < BAR; i++) bar[i] = i < percent * BAR / 100 ? '#' : '.';
        bar[BAR] = 0;
        fprintf(stderr, "\r[%s] %3d%% %ld/%ld lines, %.1f s", bar, percent, acked_, total_,
                seconds_of(sim::now() - first_tx_));
        fflush(stderr);
    }

    void finish_progress() {
        if (progress_ && drawn_percent_ >= 0) fputc('\n', stderr);
        drawn_percent_ = -1;
        fflush(stdout);
    }

    const std::vector<std::string> lines_;  // numbered, line end included; index = number
    const long total_;
    const unsigned window_;
    const uint32_t corrupt_every_;
    const long damage_line_;
    const char damage_char_;
    const uint8_t damage_mask_;
    const sim::Tick timeout_;
    const double timeout_s_;
    const sim::Tick probe_after_;
    const bool progress_;
    bool (*const keep_running_)();

    Phase phase_ = Phase::BOOT;
    bool startup_done_ = false;
    bool streaming_ = false;  // the first line has been sent
    long acked_ = 0;          // lines acknowledged: the next "ok" is line acked_'s
    long next_ = 0;           // next line to put on the wire
    long sent_high_ = 0;      // one past the highest line sent so far
    long guard_n_ = -1;       // duplicates of "Resend: guard_n_" still to ignore
    long guard_count_ = 0;
    bool resend_ok_pending_ = false;
    bool listing_ok_pending_ = false;
    bool checksum_error_ = false;
    bool link_errors_ = false;
    bool verify_send_ = false;
    uint64_t random_ = 0x9E3779B97F4A7C15ull;
    sim::Tick first_tx_ = 0, end_tx_ = 0, last_progress_ = 0, last_heard_ = 0;
    sim::Tick wake_at_ = 0;  // poll() does nothing before this time
    bool card_active_ = false, card_seen_ = false;
    sim::Tick card_start_ = 0, card_end_ = 0, tx_idle_since_ = 0;
    int drawn_percent_ = -1;
    std::string reply_;
    SendReport report_;
};

void sink(uint8_t byte, void *ctx) { static_cast<Streamer *>(ctx)->on_byte(byte); }
void hook(void *ctx) { static_cast<Streamer *>(ctx)->poll(); }

bool is_m110(const std::string &command) {
    return (command[0] == 'M' || command[0] == 'm') && command.compare(1, 3, "110") == 0 &&
           (command.size() == 4 || !isdigit(static_cast<unsigned char>(command[4])));
}

}  // namespace

std::vector<std::string> prepare_line(const std::string &raw) {
    std::string text;
    for (char c : raw) {
        if (c == ';') break;
        if (c == '\t') c = ' ';
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
        text.push_back(c);
    }
    std::vector<std::string> commands;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(':', start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        const size_t star = part.find('*');
        if (star != std::string::npos) part.erase(star);
        const size_t first = part.find_first_not_of(' ');
        if (first != std::string::npos) {
            const size_t last = part.find_last_not_of(' ');
            commands.push_back(part.substr(first, last - first + 1));
        }
        start = end + 1;
    }
    return commands;
}

std::string numbered_line(long n, const std::string &text) {
    std::string line = "N" + std::to_string(n) + " " + text;
    unsigned checksum = 0;
    for (char c : line) checksum ^= static_cast<unsigned char>(c);
    return line + "*" + std::to_string(checksum) + "\n";
}

bool load_program(const std::string &path, std::vector<std::string> *texts, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    texts->clear();
    std::string raw;
    for (long source_line = 1; std::getline(in, raw); source_line++) {
        for (std::string &command : prepare_line(raw)) {
            // The stream numbers its lines itself. The firmware takes an M110 line
            // whatever its number and restarts the count from it, so a resent M110
            // from the file would make it take lines it already has once more.
            if (is_m110(command)) continue;
            const long n = static_cast<long>(texts->size()) + 1;
            const size_t length = numbered_line(n, command).size() - 1;
            if (length > MAX_WIRE_LINE) {
                // The firmware would cut it, drop both halves and never take it.
                *error = path + ":" + std::to_string(source_line) + ": line of " +
                         std::to_string(length) +
                         " characters with its number and checksum; the printer takes at most " +
                         std::to_string(MAX_WIRE_LINE);
                return false;
            }
            texts->push_back(std::move(command));
        }
    }
    return true;
}

double SendReport::wire_s() const { return seconds_of(wire_bytes * sim::UART_BYTE_TICKS); }

SendReport run_send(const SendOptions &options, PowerOn power_on, void *ctx) {
    const double wall_start = wall_now();
    SendReport failed;
    std::vector<std::string> texts;
    if (!load_program(options.path, &texts, &failed.failure)) return failed;

    std::vector<std::string> lines;
    lines.reserve(texts.size() + 1);
    lines.push_back(numbered_line(0, "M110 N0"));
    for (size_t i = 0; i < texts.size(); i++)
        lines.push_back(numbered_line(static_cast<long>(i) + 1, texts[i]));

    Streamer streamer(std::move(lines), options);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    power_on(ctx);
    sim::uart_set_sink(sink, &streamer);
    sim::set_wait_hook(hook, &streamer);
    sim::set_pacing(0);
    sim::set_reset_handler([] { throw sim::SystemReset{}; });
    try {
        main_startup();
        if (options.started) options.started(ctx);
        streamer.startup_done();
        for (;;) main_loop_pass();
    } catch (const sim::Stop &) {
    } catch (const sim::SystemReset &) {
        streamer.fail("the printer restarted (system reset)");
    }
    sim::set_wait_hook(nullptr, nullptr);
    sim::uart_set_sink(nullptr, nullptr);
    SendReport report = streamer.report();
    report.wall_s = wall_now() - wall_start;
    return report;
}

std::string summary_line(const SendReport &r) {
    char text[192];
    snprintf(text, sizeof text,
             "sent=%llu ok=%llu resends=%llu errors=%llu virtual_s=%.3f wall_s=%.3f",
             static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.ok),
             static_cast<unsigned long long>(r.resends), static_cast<unsigned long long>(r.errors),
             r.virtual_s, r.wall_s);
    if (r.card.empty()) return text;
    char card[64];
    snprintf(card, sizeof card, " card=%s card_s=%.3f", r.card.c_str(), r.card_s);
    return text + std::string(card);
}

}  // namespace host_link
