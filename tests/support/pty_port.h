// A host program's end of printer-sim's pseudo-terminal, for the tests that run
// the program with --pty.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "support/sim_program.h"

namespace pty_port {

// Reads from `fd` until `text` has arrived (after `from`) or the guard limit.
inline bool read_until(int fd, std::string &got, const std::string &text, size_t from = 0) {
    for (int i = 0; i < 3000; i++) {
        if (got.find(text, from) != std::string::npos) return true;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            char buffer[512];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) got.append(buffer, static_cast<size_t>(n));
        }
    }
    return got.find(text, from) != std::string::npos;
}

// The pseudo-terminal the program announced on its stderr ("" when it did not).
inline std::string wait_for_port(const sim_program::TempDir &dir) {
    static const std::regex line("serial: (/dev/pts/[0-9]+)\n");
    for (int i = 0; i < 1000; i++) {
        const std::string err = sim_program::read_file(dir.file("stderr"));
        std::smatch m;
        if (std::regex_search(err, m, line)) return m[1];
        usleep(10000);
    }
    return "";
}

// The port opened raw, as a host program opens a serial port.
inline int open_port(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return fd;
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

}  // namespace pty_port
