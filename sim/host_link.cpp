// Interactive host links: the terminal, and a pseudo-terminal for host programs.
//
// Both run the simulation paced to the wall clock (or a multiple of it) and poll
// their file descriptor from the wait hook, at most once per millisecond of wall
// time. Bytes from the host are read only while few are still waiting on the
// simulated wire, so a host that writes faster than 115200 baud is held back by
// the pseudo-terminal's buffer, as by a real serial port.
//
// Pseudo-terminal: the slave side is put into raw mode at 115200 baud before any
// host sees it. The printer powers on when a host first opens the slave: the
// master reports POLLHUP while no slave is open (this is so once a slave has been
// opened and closed again, which setting raw mode does), and the hang-up clears
// when a host opens it. From then on the link keeps a slave handle of its own, so
// that a host closing the port does not hang the master up: the printer keeps
// running and a host may open the port again. What the chip sends while no host
// reads stays in the pseudo-terminal's buffer, then in the link's (up to 64 KB;
// beyond that it is dropped, as on a wire nobody listens to).
//
// System reset: the chip restarts from power-up. The link re-executes the program
// with the same arguments (the flash file holds whatever the firmware stored),
// handing the master and its own slave handle to the new process, which boots at
// once since the host is still attached.
#include "host_link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "main.h"
#include "terminal_panel.h"

namespace host_link {

namespace {

constexpr double POLL_INTERVAL_S = 1e-3;
constexpr unsigned HOOK_CALLS_PER_CLOCK_READ = 8;
constexpr size_t RX_WIRE_LOW = 64;           // read more from the host below this backlog
constexpr size_t TX_BUFFER_MAX = 64 * 1024;  // chip output held for a host that does not read
// After end of input: run on until the wire is empty and the chip has been quiet
// this long, so the answers to the last lines are shown.
constexpr sim::Tick LINGER = sim::SECOND / 2;

volatile sig_atomic_t stop_signal;
void on_signal(int) { stop_signal = 1; }

double wall_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Link {
    bool pty = false;
    int in_fd = -1;   // bytes from the host
    int out_fd = -1;  // bytes to the host
    int master = -1;
    int slave_keep = -1;
    std::string pty_name;
    std::string link_path;
    bool link_made = false;
    std::string out;  // chip output not yet written to the host
    uint64_t dropped = 0;
    bool eof = false;
    sim::Tick last_heard = 0;
    unsigned calls = 0;
    double next_poll = 0;
    bool tty_saved = false;
    termios saved_tty{};
    bool panel = false;     // the terminal shows the display and takes knob keys
    bool keys_eof = false;  // the panel's keys ended (Ctrl-D)
    std::string to_chip;    // lines typed on the panel's console, waiting for room on the wire
    Restart restart = nullptr;
};

Link link;

void flush_out() {
    if (link.panel && !link.pty) {
        terminal_panel::show(link.out);
        link.out.clear();
        return;
    }
    size_t done = 0;
    while (done < link.out.size()) {
        const ssize_t n = write(link.out_fd, link.out.data() + done, link.out.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // the host does not read now (pty buffer full): keep the rest
        }
    }
    link.out.erase(0, done);
}

// Keys for the panel, read at once (the knob needs no serial port). On the
// terminal, lines typed there wait, as below, for the port and for room on the
// wire; on a pseudo-terminal link the terminal has keys only.
void take_panel_keys() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (!link.keys_eof && poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[RX_WIRE_LOW];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        const terminal_panel::Typed typed =
            terminal_panel::typed(buffer, n > 0 ? static_cast<size_t>(n) : 0);
        link.to_chip += typed.to_chip;
        if (typed.end_of_input || (n < 0 && errno != EINTR && errno != EAGAIN) || n == 0)
            link.keys_eof = true;
    }
    if (link.pty || link.eof) return;
    if (link.keys_eof) {
        link.eof = true;
        link.last_heard = sim::now();
    }
    const size_t backlog = sim::uart_rx_backlog();
    if (link.to_chip.empty() || backlog >= RX_WIRE_LOW || sim::uart_baud() == 0) return;
    const size_t n = std::min(link.to_chip.size(), RX_WIRE_LOW - backlog);
    sim::uart_send(reinterpret_cast<const uint8_t *>(link.to_chip.data()), n);
    link.to_chip.erase(0, n);
}

// Host bytes stay with the host (in the pseudo-terminal's or pipe's buffer) until
// the chip has set its port up: a host that writes the moment it opens the port
// would otherwise lose its first line to the start-up.
void take_input() {
    if (link.panel) take_panel_keys();
    if (link.panel && !link.pty) return;
    const size_t backlog = sim::uart_rx_backlog();
    if (link.eof || backlog >= RX_WIRE_LOW || sim::uart_baud() == 0) return;
    pollfd p{link.in_fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    uint8_t buffer[RX_WIRE_LOW];
    const ssize_t n = read(link.in_fd, buffer, RX_WIRE_LOW - backlog);
    if (n > 0) {
        sim::uart_send(buffer, static_cast<size_t>(n));
    } else if (!link.pty && (n == 0 || (errno != EINTR && errno != EAGAIN))) {
        // End of the terminal's or pipe's input. (The pseudo-terminal never ends:
        // the link's own slave handle keeps it open.)
        link.eof = true;
        link.last_heard = sim::now();
    }
}

void service() {
    if (stop_signal) throw sim::Stop{};
    flush_out();
    take_input();
    terminal_panel::service(wall_now());
    if (link.eof && link.to_chip.empty() && sim::uart_rx_backlog() == 0 &&
        sim::now() - link.last_heard >= LINGER)
        throw sim::Stop{};
}

void hook(void *) {
    if (++link.calls % HOOK_CALLS_PER_CLOCK_READ != 0) return;
    const double t = wall_now();
    if (t < link.next_poll) return;
    link.next_poll = t + POLL_INTERVAL_S;
    service();
}

void sink(uint8_t byte, void *) {
    link.last_heard = sim::now();
    if (link.out.size() < TX_BUFFER_MAX) {
        link.out.push_back(static_cast<char>(byte));
    } else {
        link.dropped++;
    }
}

void restore_terminal() {
    terminal_panel::stop();
    if (link.tty_saved) tcsetattr(STDIN_FILENO, TCSANOW, &link.saved_tty);
}

// Typed lines go to the chip when Enter is pressed (the terminal edits the line
// and echoes it; Enter arrives as '\n', which the firmware takes as a line end);
// Ctrl-D ends the input, Ctrl-C stops the program.
void setup_terminal(bool panel) {
    link.in_fd = STDIN_FILENO;
    link.out_fd = STDOUT_FILENO;
    if (panel && terminal_panel::start(wall_now(), true)) {
        link.panel = true;
        fprintf(stderr,
                "printer-sim: serial link below the display (Ctrl-D on an empty line or Ctrl-C "
                "ends)\n");
        return;
    }
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &link.saved_tty) != 0) return;
    link.tty_saved = true;
    termios t = link.saved_tty;
    t.c_lflag |= ICANON | ECHO | ECHOE | ISIG;
    t.c_iflag |= ICRNL;
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    fprintf(stderr, "printer-sim: serial link on this terminal (Ctrl-D or Ctrl-C ends)\n");
}

bool make_symlink() {
    if (link.link_path.empty()) return true;
    char target[256];
    const ssize_t n = readlink(link.link_path.c_str(), target, sizeof target - 1);
    if (n >= 0) {
        target[n] = 0;
        if (link.pty_name == target) {
            link.link_made = true;  // still there from before a restart
            return true;
        }
        unlink(link.link_path.c_str());  // an old link of an earlier run
    } else if (errno != ENOENT) {
        fprintf(stderr, "printer-sim: %s exists and is not a symlink; not replacing it\n",
                link.link_path.c_str());
        return false;
    }
    if (symlink(link.pty_name.c_str(), link.link_path.c_str()) != 0) {
        fprintf(stderr, "printer-sim: cannot make %s: %s\n", link.link_path.c_str(),
                strerror(errno));
        return false;
    }
    link.link_made = true;
    return true;
}

void remove_symlink() {
    if (!link.link_made) return;
    char target[256];
    const ssize_t n = readlink(link.link_path.c_str(), target, sizeof target - 1);
    if (n >= 0) {
        target[n] = 0;
        if (link.pty_name == target) unlink(link.link_path.c_str());
    }
}

// Opens the pseudo-terminal (or takes over the one of the process before a
// restart), makes the link, and waits until a host opens the port.
bool setup_pty(const LinkOptions &options) {
    if (options.resume_master >= 0) {
        link.master = options.resume_master;
        link.slave_keep = options.resume_slave;
    } else {
        link.master = posix_openpt(O_RDWR | O_NOCTTY);
        if (link.master < 0 || grantpt(link.master) != 0 || unlockpt(link.master) != 0) {
            fprintf(stderr, "printer-sim: no pseudo-terminal: %s\n", strerror(errno));
            return false;
        }
    }
    const char *name = ptsname(link.master);
    if (!name) {
        fprintf(stderr, "printer-sim: pseudo-terminal has no name\n");
        return false;
    }
    link.pty_name = name;
    link.in_fd = link.out_fd = link.master;
    fcntl(link.master, F_SETFL, fcntl(link.master, F_GETFL) | O_NONBLOCK);

    if (options.resume_master < 0) {
        // Raw mode at 115200 baud on the slave side, before any host opens it.
        const int slave = open(name, O_RDWR | O_NOCTTY);
        if (slave < 0) {
            fprintf(stderr, "printer-sim: cannot open %s: %s\n", name, strerror(errno));
            return false;
        }
        termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        t.c_cflag |= CLOCAL | CREAD;
        tcsetattr(slave, TCSANOW, &t);
        close(slave);  // from now on the master reports POLLHUP until a host opens
    }
    link.link_path = options.link_path;
    if (!make_symlink()) return false;
    fprintf(stderr, "serial: %s\n", name);
    if (options.resume_master >= 0) return true;  // the host is still attached

    for (;;) {
        if (stop_signal) return false;
        pollfd p{link.master, POLLIN, 0};
        poll(&p, 1, 0);
        if (!(p.revents & POLLHUP)) break;
        usleep(10000);
    }
    link.slave_keep = open(name, O_RDWR | O_NOCTTY);
    return true;
}

void cleanup() {
    flush_out();
    restore_terminal();
    remove_symlink();
    if (link.dropped)
        fprintf(stderr, "printer-sim: %llu bytes from the printer dropped (nobody read them)\n",
                static_cast<unsigned long long>(link.dropped));
}

// The firmware asked for a system reset: hand the link to a fresh process.
[[noreturn]] void on_system_reset() {
    flush_out();
    restore_terminal();
    fprintf(stderr, "printer-sim: system reset, restarting\n");
    std::vector<std::string> extra;
    if (link.pty) {
        extra.push_back(RESUME_PTY_OPTION);
        extra.push_back(std::to_string(link.master) + "," + std::to_string(link.slave_keep));
    }
    if (link.restart) link.restart(extra);
    fprintf(stderr, "printer-sim: cannot restart\n");
    cleanup();
    _exit(1);
}

}  // namespace

int run_interactive(const LinkOptions &options, PowerOn power_on, void *ctx) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    link.pty = options.pty;
    link.restart = options.restart;
    if (options.pty) {
        if (!setup_pty(options)) {
            cleanup();
            return stop_signal ? 0 : 1;
        }
        power_on(ctx);
        link.panel = options.panel && terminal_panel::start(wall_now(), false);
        if (link.panel)
            fprintf(stderr, "serial: %s\n", link.pty_name.c_str());  // again, below the display
    } else {
        power_on(ctx);  // first: the panel shows the display models from the start
        setup_terminal(options.panel);
    }
    sim::uart_set_sink(sink, nullptr);
    sim::set_wait_hook(hook, nullptr);
    sim::set_reset_handler(on_system_reset);
    sim::set_pacing(options.speed);
    try {
        main_startup();
        if (options.started) options.started(ctx);
        for (;;) main_loop_pass();
    } catch (const sim::Stop &) {
    }
    sim::set_wait_hook(nullptr, nullptr);
    sim::uart_set_sink(nullptr, nullptr);
    sim::set_pacing(0);  // what runs after the link (summaries) need not wait for the clock
    cleanup();
    return 0;
}

}  // namespace host_link
