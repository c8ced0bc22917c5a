// Card images made by tools/make-card (see cards.h).
#include "cards.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fsys = std::filesystem;

namespace {

// Turns a recipe into a card image once and hands back the same image afterwards. make_card folds
// the tool's own bytes, the options, the folders and the files into one 64-bit key, and an image
// already there under that key is returned at once. Otherwise the recipe is written out to a
// source folder, run_make_card runs the tool on it in a child process, and the folder is removed
// whether or not that worked.
uint64_t fnv1a(uint64_t h, const std::string &s) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return (h ^ 0xFF) * 0x100000001b3ull;  // ends each piece, so pieces cannot shift
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_file(const fsys::path &path, const std::string &bytes) {
    fsys::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

}  // namespace

std::string file_bytes(size_t size, uint32_t seed) {
    std::string s(size, 0);
    // The + 1 starts seed 0 at 1: the xorshift below can never leave a state of 0.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = char(x >> 24);
    }
    return s;
}

int run_make_card(const std::string &folder, const std::string &image, const std::string &options) {
    std::vector<std::string> args = {MAKE_CARD, folder, image};
    std::istringstream words(options);
    for (std::string w; words >> w;) args.push_back(w);
    std::vector<char *> argv;
    // The pointers lead into the strings of args, so args must be complete before this loop: a
    // later push_back could move them.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Puts out what the test has printed so far ahead of anything the tool prints.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        // _exit leaves the test program's exit handlers and static destructors to the parent.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string make_card(const CardRecipe &recipe) {
    uint64_t h = fnv1a(0xcbf29ce484222325ull, slurp(MAKE_CARD));
    h = fnv1a(h, recipe.options);
    // The "d" and "f" keep a folder and a file of the same path apart in the key.
    for (const std::string &d : recipe.dirs) h = fnv1a(h, "d" + d);
    for (const CardFile &f : recipe.files) h = fnv1a(fnv1a(h, "f" + f.path), f.bytes);
    char key[17];
    std::snprintf(key, sizeof key, "%016llx", (unsigned long long)h);
    const fsys::path image = fsys::absolute("cards") / (std::string(key) + ".img");
    if (fsys::exists(image)) return image.string();

    // The process id keeps two processes that make the same card out of each other's source files.
    const fsys::path folder =
        image.parent_path() / ("src-" + std::string(key) + "-" + std::to_string(getpid()));
    fsys::create_directories(folder);
    for (const std::string &d : recipe.dirs) fsys::create_directories(folder / fsys::u8path(d));
    bool written = true;
    for (const CardFile &f : recipe.files)
        written &= write_file(folder / fsys::u8path(f.path), f.bytes);
    // make-card writes the image under another name first and renames it when done,
    // so test processes running at the same time never see half an image.
    const int status =
        written ? run_make_card(folder.string(), image.string(), recipe.options) : -1;
    fsys::remove_all(folder);
    // ADD_FAILURE does not end the test, so a caller has to expect an empty path.
    if (status != 0) {
        ADD_FAILURE() << "no card made: "
                      << (written ? "make-card failed" : "a file could not be written");
        return "";
    }
    return image.string();
}
