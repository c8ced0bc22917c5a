// printer-sim: the firmware running on the simulated board inside the simulated
// printer, with a host on its serial link (this terminal, a pseudo-terminal for
// host programs, or a G-code file streamed as a host streams it).
//
// Adding an option: a field in SimOptions and a row in OPTIONS (name, argument
// name, help text, and the function that stores the value). Adding something the
// world does at power-on (after the board reset and the device models, before the
// firmware starts) or at the end of a run (a summary on stderr, closing a file): a
// function in POWER_ON_HOOKS or EXIT_HOOKS. Exit hooks run only once the printer
// has been powered on (not when a --pty run ends before a host opened the port),
// and print before the streamer's summary line, which stays the last line of a
// --send run.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "card_cli.h"
#include "host_link.h"
#include "keys.h"
#include "lcd.h"
#include "lcd_log.h"
#include "mechanics.h"
#include "sim.h"
#include "thermal.h"
#include "toolpath.h"
#include "world.h"

namespace {

struct SimOptions {
    // Host link.
    bool pty = false;
    std::string link;
    double speed = 1;  // 0 = unpaced
    std::string send;
    host_link::SendOptions send_options;
    int resume_master = -1, resume_slave = -1;
    // Board and world.
    std::string flash;
    WorldOptions world;
    std::string trace;            // toolpath CSV
    thermal::CliOptions thermal;  // ambient, supply, planned heater and sensor faults
    card_cli::CliOptions cards;   // card images, their kinds, pulls and faults
    std::string sd_print;         // a file of the card printed from power-on
    // Panel.
    std::string keys_path;
    std::vector<keys::Action> keys;  // read from keys_path once the options are parsed
    std::string lcd_png, lcd_log;
    bool show_lcd = true;  // terminal: the display above the serial console
    bool help = false;
};

// ------------------------------------------------------------ option table

bool parse_number(const char *text, double *value) {
    char *end = nullptr;
    *value = strtod(text, &end);
    return end != text && *end == 0;
}

bool parse_count(const char *text, unsigned long long *value) {
    char *end = nullptr;
    if (*text == '-') return false;
    *value = strtoull(text, &end, 10);
    return end != text && *end == 0;
}

struct Option {
    const char *name;                                 // "--speed"
    const char *arg;                                  // name of the value, nullptr for a flag
    const char *help;                                 // nullptr: hidden (tests, restarts)
    bool (*apply)(SimOptions &o, const char *value);  // false: the value is not valid
};

const Option OPTIONS[] = {
    {"--pty", nullptr,
     "serial link on a pseudo-terminal for host programs; prints \"serial: /dev/pts/N\" on stderr; "
     "the printer powers on when a host first opens the port, and the terminal shows its LCD",
     [](SimOptions &o, const char *) { return o.pty = true; }},
    {"--link", "PATH", "with --pty: also make PATH a symlink to the pseudo-terminal",
     [](SimOptions &o, const char *v) {
         o.link = v;
         return !o.link.empty();
     }},
    {"--speed", "X",
     "terminal and --pty: run X times faster than the wall clock; \"max\": unpaced (default 1)",
     [](SimOptions &o, const char *v) {
         if (strcmp(v, "max") == 0) {
             o.speed = 0;
             return true;
         }
         return parse_number(v, &o.speed) && o.speed > 0;
     }},
    {"--send", "FILE",
     "stream a G-code file as a host does (line numbers, checksums, waiting for \"ok\", resends), "
     "unpaced; progress on stderr, then \"sent=N ok=N resends=N errors=N virtual_s=X wall_s=Y\" "
     "(virtual_s: first line sent to last ok); exit status 0 when every line was acknowledged. A "
     "card print (the file's M23 and M24, or --sd-print) keeps the run going until it has ended; "
     "the line then ends with \" card=HOW card_s=S\" (done, stopped, card-failed, tripped, "
     "open-failed), and the exit status is 0 only if it ended done or stopped",
     [](SimOptions &o, const char *v) {
         o.send = v;
         return !o.send.empty();
     }},
    {"--flash", "FILE", "keep the chip's 512 KB flash in FILE (stored settings survive a restart)",
     [](SimOptions &o, const char *v) {
         o.flash = v;
         return !o.flash.empty();
     }},
    {"--seed", "N", "seed of the simulated world's noise (default 1)",
     [](SimOptions &o, const char *v) {
         unsigned long long seed;
         if (!parse_count(v, &seed)) return false;
         o.world.seed = seed;
         return true;
     }},
    {"--ambient", "C", "room temperature in degrees C (default 25)",
     [](SimOptions &o, const char *v) {
         return parse_number(v, &o.thermal.ambient_c) && o.thermal.ambient_c > -40 &&
                o.thermal.ambient_c < 80;
     }},
    {"--supply", "V", "supply voltage (default 24; the heaters are rated for 24 V)",
     [](SimOptions &o, const char *v) {
         return parse_number(v, &o.thermal.supply_v) && o.thermal.supply_v >= 0 &&
                o.thermal.supply_v <= 36;
     }},
    {"--fault", thermal::FAULT_SYNTAX, thermal::FAULT_HELP,
     [](SimOptions &o, const char *v) { return thermal::parse_fault(v, o.thermal); }},
    {"--sd", "IMAGE",
     "a card holding the FAT image IMAGE in the card slot (the printer's \"SD1:\"); the file "
     "is never written. Ctrl-\\ in the terminal pulls the card out or puts it back",
     [](SimOptions &o, const char *v) {
         o.cards.image[0] = v;
         return !o.cards.image[0].empty();
     }},
    {"--card-out", "S", "pull the --sd card out at S seconds of virtual time; may be repeated",
     [](SimOptions &o, const char *v) { return card_cli::parse_change(false, v, o.cards); }},
    {"--card-in", "S", "put the --sd card back in at S seconds of virtual time; may be repeated",
     [](SimOptions &o, const char *v) { return card_cli::parse_change(true, v, o.cards); }},
    {"--sd-kind", card_cli::KIND_SYNTAX, card_cli::KIND_HELP_SD,
     [](SimOptions &o, const char *v) { return card_cli::parse_kind(v, &o.cards.kind[0]); }},
    {"--sd-fault", card_cli::FAULT_SYNTAX, card_cli::FAULT_HELP_SD,
     [](SimOptions &o, const char *v) {
         return card_cli::parse_fault(sim::CardSlot::SDIO, v, o.cards);
     }},
    {"--sd-print", "NAME",
     "print the file NAME of the --sd card from power-on, as the menu's card browser starts a "
     "print (NAME as it is listed; in a directory: DIR/NAME); the link stays up meanwhile, and "
     "with --send the run lasts until the print has ended",
     [](SimOptions &o, const char *v) {
         o.sd_print = v;
         return !o.sd_print.empty();
     }},
    {"--sd2", "IMAGE", "a card holding IMAGE on the SPI bus (SPI-mode card, volume \"SD2:\")",
     [](SimOptions &o, const char *v) {
         o.cards.image[1] = v;
         return !o.cards.image[1].empty();
     }},
    {"--sd2-kind", card_cli::KIND_SYNTAX, card_cli::KIND_HELP_SD2,
     [](SimOptions &o, const char *v) { return card_cli::parse_kind(v, &o.cards.kind[1]); }},
    {"--sd2-fault", card_cli::FAULT_SYNTAX, card_cli::FAULT_HELP_SD2,
     [](SimOptions &o, const char *v) {
         return card_cli::parse_fault(sim::CardSlot::SPI, v, o.cards);
     }},
    {"--trace", "FILE",
     "write the toolpath as CSV t_s,x,y,z,e0,e1,e2 (virtual seconds, nozzle position in mm, "
     "filament fed by each extruder motor in mm), a row at most every 0.1 ms while a motor moves",
     [](SimOptions &o, const char *v) {
         o.trace = v;
         return !o.trace.empty();
     }},
    {"--trace-interval", "MS", "with --trace: at most one row per MS milliseconds (default 0.1)",
     [](SimOptions &o, const char *v) {
         double ms;
         if (!parse_number(v, &ms) || !(ms > 0)) return false;
         o.world.mechanics.sample_interval_s = ms / 1000.0;
         return true;
     }},
    {"--keys", "FILE",
     "timed operator input, one action per line: \"SECONDS ACTION [ARG]\", SECONDS of virtual time "
     "since power-on, ACTION one of turn N (N detents, negative backwards, 40 ms apart), press [S] "
     "(held S seconds, default 0.15), card out, card in, snap FILE (the display as a PNG); blank "
     "lines and lines starting with # are ignored; with --send the run lasts until the last action "
     "is done",
     [](SimOptions &o, const char *v) {
         o.keys_path = v;
         return !o.keys_path.empty();
     }},
    {"--lcd-png", "FILE", "at the end of the run, write what the LCD shows as a PNG picture",
     [](SimOptions &o, const char *v) {
         o.lcd_png = v;
         return !o.lcd_png.empty();
     }},
    {"--lcd-log", "FILE",
     "write what the LCD shows at power-on and after every change: a line \"@ SECONDS\", then its "
     "four rows, each between two |, one character per cell (UTF-8)",
     [](SimOptions &o, const char *v) {
         o.lcd_log = v;
         return !o.lcd_log.empty();
     }},
    {"--no-lcd", nullptr,
     "no LCD drawn on the terminal and no knob keys (by default the arrow keys turn the knob and "
     "Enter on an empty line pushes it; with --pty any Enter)",
     [](SimOptions &o, const char *) {
         o.show_lcd = false;
         return true;
     }},
    {"--help", nullptr, "this text", [](SimOptions &o, const char *) { return o.help = true; }},
    // Hidden: streamer settings for tests and measurements.
    {"--window", "N", nullptr,
     [](SimOptions &o, const char *v) {
         unsigned long long n;
         if (!parse_count(v, &n) || n < 1 || n > 64) return false;
         o.send_options.window = static_cast<unsigned>(n);
         return true;
     }},
    {"--corrupt-every", "N", nullptr,
     [](SimOptions &o, const char *v) {
         unsigned long long n;
         if (!parse_count(v, &n) || n > UINT32_MAX) return false;
         o.send_options.corrupt_every = static_cast<uint32_t>(n);
         return true;
     }},
    {"--damage", "LINE:CHAR:MASK", nullptr,
     [](SimOptions &o, const char *v) {
         long line;
         char c;
         unsigned mask;
         if (sscanf(v, "%ld:%c:%u", &line, &c, &mask) != 3 || line < 0 || mask == 0 || mask > 255)
             return false;
         o.send_options.damage_line = line;
         o.send_options.damage_char = c;
         o.send_options.damage_mask = static_cast<uint8_t>(mask);
         return true;
     }},
    {"--line-timeout", "S", nullptr,
     [](SimOptions &o, const char *v) {
         return parse_number(v, &o.send_options.line_timeout_s) &&
                o.send_options.line_timeout_s > 0;
     }},
    {"--probe-after", "S", nullptr,
     [](SimOptions &o, const char *v) {
         return parse_number(v, &o.send_options.probe_after_s) && o.send_options.probe_after_s > 0;
     }},
    {"--no-progress", nullptr, nullptr,
     [](SimOptions &o, const char *) {
         o.send_options.progress = false;
         return true;
     }},
    // Hidden: a restarted process takes over the pseudo-terminal ("MASTER,SLAVE").
    {host_link::RESUME_PTY_OPTION, "FDS", nullptr,
     [](SimOptions &o, const char *v) {
         o.pty = true;
         return sscanf(v, "%d,%d", &o.resume_master, &o.resume_slave) == 2 && o.resume_master >= 0;
     }},
};

// Help texts wrapped to the terminal's usual 80 columns, below their option name
// when the name is long.
void print_help(FILE *out) {
    constexpr size_t INDENT = 18, WIDTH = 79;
    fprintf(out,
            "usage: printer-sim [options]\n"
            "The printer's firmware on the simulated board and printer. Without --pty or --send\n"
            "the serial link is this terminal: type G-code lines, see the printer's replies,\n"
            "with the LCD drawn above them; the arrow keys turn the knob, Enter on an empty\n"
            "line pushes it.\n\n");
    for (const Option &option : OPTIONS) {
        if (!option.help) continue;
        std::string line = std::string("  ") + option.name;
        if (option.arg) line += std::string(" ") + option.arg;
        if (line.size() + 1 > INDENT) {
            fprintf(out, "%s\n", line.c_str());
            line.clear();
        }
        line.resize(INDENT, ' ');
        std::istringstream words(option.help);
        std::string word;
        bool first = true;
        while (words >> word) {
            if (!first && line.size() + 1 + word.size() > WIDTH) {
                fprintf(out, "%s\n", line.c_str());
                line.assign(INDENT, ' ');
                first = true;
            }
            if (!first) line += ' ';
            line += word;
            first = false;
        }
        fprintf(out, "%s\n", line.c_str());
    }
}

const Option *find_option(const std::string &name) {
    for (const Option &option : OPTIONS)
        if (name == option.name) return &option;
    return nullptr;
}

// "--name VALUE" and "--name=VALUE".
bool parse(int argc, char **argv, SimOptions &o) {
    for (int i = 1; i < argc; i++) {
        std::string name = argv[i];
        const char *value = nullptr;
        const size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = argv[i] + eq + 1;
            name.erase(eq);
        }
        const Option *option = find_option(name);
        if (!option) {
            fprintf(stderr, "printer-sim: unknown option %s (see --help)\n", argv[i]);
            return false;
        }
        if (option->arg && !value) {
            if (i + 1 >= argc) {
                fprintf(stderr, "printer-sim: %s needs %s\n", option->name, option->arg);
                return false;
            }
            value = argv[++i];
        } else if (!option->arg && value) {
            fprintf(stderr, "printer-sim: %s takes no value\n", option->name);
            return false;
        }
        if (!option->apply(o, value ? value : "")) {
            fprintf(stderr, "printer-sim: bad value for %s: %s\n", option->name,
                    value ? value : "");
            return false;
        }
    }
    if (o.pty && !o.send.empty()) {
        fprintf(stderr, "printer-sim: --pty and --send exclude each other\n");
        return false;
    }
    if (!o.link.empty() && !o.pty) {
        fprintf(stderr, "printer-sim: --link needs --pty\n");
        return false;
    }
    std::string error;
    if (!o.keys_path.empty() && !keys::load(o.keys_path, &o.keys, &error)) {
        fprintf(stderr, "printer-sim: %s\n", error.c_str());
        return false;
    }
    return true;
}

// ------------------------------------------------------------ power-on and exit hooks

void attach_flash(const SimOptions &o) {
    if (!o.flash.empty() && !sim::flash_attach_file(o.flash.c_str())) {
        fprintf(stderr, "printer-sim: cannot use %s as the flash file\n", o.flash.c_str());
        exit(2);  // running without the store asked for would lose what the firmware saves
    }
}

void apply_thermal(const SimOptions &o) { thermal::apply(o.thermal); }

void insert_cards(const SimOptions &o) {
    if (!card_cli::apply(o.cards)) exit(2);  // a run without the card asked for shows nothing of it
}

void report_thermal(const SimOptions &) { thermal::print_summary(stderr); }

void report_serial_losses(const SimOptions &) {
    if (const uint64_t lost = sim::uart_overrun_count())
        fprintf(stderr, "printer-sim: %llu received bytes lost (overrun)\n",
                static_cast<unsigned long long>(lost));
}

// The trace file is opened at the first power-on and kept across restarts of the
// firmware; rows go only to the file (an hour of printing is millions of rows).
void open_trace(const SimOptions &o) {
    static bool opened;
    toolpath::keep_rows(false);
    if (o.trace.empty() || opened) return;
    if (!toolpath::stream_to(o.trace)) {
        fprintf(stderr, "printer-sim: cannot write the trace %s\n", o.trace.c_str());
        exit(2);
    }
    opened = true;
    mechanics::sample_now();  // the start position, also in the file
}

// The motion already queued is finished first, so the trace holds the whole path.
// Then the faults the simulated machine suffered (nozzle below the bed, a carriage
// driven into the end of its tower); the firmware is not told of them.
void close_trace(const SimOptions &) {
    constexpr double QUIET_S = 0.2, LIMIT_S = 60;
    mechanics::run_until_still(QUIET_S, LIMIT_S);
    mechanics::sample_now();
    toolpath::close();
    mechanics::report_faults(stderr);
}

// The display log from power-on, the operator's actions at their times.
void attach_panel(const SimOptions &o) {
    if (!o.lcd_log.empty() && !lcd::log_open(o.lcd_log)) {
        fprintf(stderr, "printer-sim: cannot write the display log %s\n", o.lcd_log.c_str());
        exit(2);
    }
    keys::schedule(o.keys);
}

// What the display shows as the run ends, and any write the controller could
// not have taken.
void finish_panel(const SimOptions &o) {
    lcd::log_close();
    if (!o.lcd_png.empty() && !lcd::write_png(o.lcd_png))
        fprintf(stderr, "printer-sim: cannot write %s\n", o.lcd_png.c_str());
    if (lcd::violation_count() > 0)
        fprintf(stderr, "printer-sim: LCD: %s\n", lcd::violation_report().c_str());
}

using Hook = void (*)(const SimOptions &o);
// After the board reset and the world's device models, before the firmware starts.
const Hook POWER_ON_HOOKS[] = {attach_flash, apply_thermal, insert_cards, open_trace, attach_panel};
// After the run, in this order, before the --send summary line (the display
// first: the trace's close lets the machine run on until it is still).
const Hook EXIT_HOOKS[] = {finish_panel, report_serial_losses, report_thermal, close_trace};

bool powered_on;  // exit hooks report on a world that has run

// Once the firmware is up: the print of --sd-print, from the card's root.
void started(void *ctx) {
    const SimOptions &o = *static_cast<const SimOptions *>(ctx);
    if (o.sd_print.empty()) return;
    if (!card_cli::start_print(o.sd_print))
        fprintf(stderr, "printer-sim: --sd-print: the path is too long\n");
}

void power_on(void *ctx) {
    const SimOptions &o = *static_cast<const SimOptions *>(ctx);
    powered_on = true;
    sim::reset();
    world_power_on(o.world);
    for (Hook hook : POWER_ON_HOOKS) hook(o);
}

// ------------------------------------------------------------ restart after a system reset

std::vector<std::string> original_args;

// Everything but the descriptors the link hands over is closed by the exec.
void close_on_exec_except(const std::vector<std::string> &extra) {
    int keep[2] = {-1, -1};
    for (size_t i = 0; i + 1 < extra.size(); i++)
        if (extra[i] == host_link::RESUME_PTY_OPTION)
            sscanf(extra[i + 1].c_str(), "%d,%d", &keep[0], &keep[1]);
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return;
    const int dir_fd = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        const int fd = atoi(entry->d_name);
        if (fd <= STDERR_FILENO || fd == keep[0] || fd == keep[1] || fd == dir_fd) continue;
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    closedir(dir);
}

void restart(const std::vector<std::string> &extra) {
    std::vector<std::string> args;
    for (size_t i = 0; i < original_args.size(); i++) {
        const std::string &arg = original_args[i];
        if (arg == host_link::RESUME_PTY_OPTION) {
            i++;  // replaced by the handles of this process
            continue;
        }
        if (arg.rfind(std::string(host_link::RESUME_PTY_OPTION) + "=", 0) == 0) continue;
        args.push_back(arg);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    close_on_exec_except(extra);
    fflush(nullptr);
    execv("/proc/self/exe", argv.data());
    perror("printer-sim: exec");
}

}  // namespace

int main(int argc, char **argv) {
    original_args.assign(argv, argv + argc);
    SimOptions o;
    if (!parse(argc, argv, o)) return 2;
    if (o.help) {
        print_help(stdout);
        return 0;
    }

    int status;
    host_link::SendReport report;
    if (!o.send.empty()) {
        o.send_options.path = o.send;
        if (!o.keys.empty()) o.send_options.keep_running = [] { return !keys::finished(); };
        o.send_options.started = started;
        report = host_link::run_send(o.send_options, power_on, &o);
        // A card print counts as the stream's lines do: it must have ended as asked.
        const bool card_ended_well =
            report.card.empty() || report.card == "done" || report.card == "stopped";
        if (report.complete && !card_ended_well) {
            report.complete = false;
            report.failure = "the card print ended: " + report.card;
        }
        status = report.complete ? 0 : 1;
    } else {
        host_link::LinkOptions link;
        link.pty = o.pty;
        link.link_path = o.link;
        link.speed = o.speed;
        link.resume_master = o.resume_master;
        link.resume_slave = o.resume_slave;
        link.restart = restart;
        link.panel = o.show_lcd;
        link.started = started;
        status = host_link::run_interactive(link, power_on, &o);
    }
    if (powered_on)
        for (Hook hook : EXIT_HOOKS) hook(o);
    if (!o.send.empty()) {
        if (!report.complete) fprintf(stderr, "printer-sim: %s\n", report.failure.c_str());
        // The pure wire time of what was sent, for comparison with virtual_s.
        fprintf(stderr, "wire: bytes=%llu wire_s=%.3f\n",
                static_cast<unsigned long long>(report.wire_bytes), report.wire_s());
        fprintf(stderr, "%s\n", host_link::summary_line(report).c_str());
    }
    return status;
}
