// Running the printer-sim program from a test: where it is, a scratch folder,
// files in and out, a run with its exit status and output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sim_program {

// build/tests/test_printer_sim -> build/sim/printer-sim (PRINTER_SIM overrides).
inline std::string program() {
    if (const char *path = getenv("PRINTER_SIM")) return path;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "printer-sim";
    self[n] = 0;
    std::string dir(self);
    dir.erase(dir.rfind('/'));
    return dir + "/../sim/printer-sim";
}

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/printer_sim_test.XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() {
        const std::string command = "rm -rf '" + path_ + "'";
        if (system(command.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path_.c_str());
    }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct Outcome {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out, err;
};

inline pid_t spawn(const std::vector<std::string> &args, const std::string &in,
                   const std::string &out, const std::string &err) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd_in = open(in.c_str(), O_RDONLY);
        const int fd_out = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int fd_err = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd_in, 0);
        dup2(fd_out, 1);
        dup2(fd_err, 2);
        std::vector<char *> argv;
        std::string path = program();
        argv.push_back(&path[0]);
        std::vector<std::string> copy = args;
        for (std::string &arg : copy) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for the child; a run that does not end within the limit is killed
// (the limit only guards against a hang; nothing here measures time).
inline int wait_exit(pid_t pid, int limit_s = 120) {
    int status = 0;
    for (int waited_ms = 0; waited_ms < limit_s * 1000; waited_ms += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

inline Outcome run(const TempDir &dir, const std::vector<std::string> &args,
                   const std::string &input = "", int limit_s = 120) {
    write_file(dir.file("stdin"), input);
    const pid_t pid = spawn(args, dir.file("stdin"), dir.file("stdout"), dir.file("stderr"));
    Outcome r;
    r.status = wait_exit(pid, limit_s);
    r.out = read_file(dir.file("stdout"));
    r.err = read_file(dir.file("stderr"));
    return r;
}

}  // namespace sim_program
