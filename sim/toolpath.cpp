// Toolpath recording.
#include "toolpath.h"

namespace toolpath {
namespace {

// Passes each recorded row to two independent sinks, the vector in memory and the open CSV file,
// and counts it even if neither takes it. stream_to() opens the file that record() appends to
// until close().
std::vector<Row> kept;
bool keeping = true;
std::FILE *file;
size_t recorded;

constexpr const char *HEADER = "t_s,x,y,z,e0,e1,e2\n";

}  // namespace

void reset() {
    kept.clear();
    recorded = 0;
}

void keep_rows(bool keep) { keeping = keep; }

bool stream_to(const std::string &path) {
    // Ends an earlier stream first, so its file is not leaked.
    close();
    file = std::fopen(path.c_str(), "w");
    if (!file) return false;
    std::fputs(HEADER, file);
    return true;
}

void close() {
    if (file) std::fclose(file);
    file = nullptr;
}

void write_row(std::FILE *out, const Row &row) {
    std::fprintf(out, "%.7f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f\n", row.t_s, row.x, row.y, row.z,
                 row.e[0], row.e[1], row.e[2]);
}

void record(const Row &row) {
    recorded++;
    if (keeping) kept.push_back(row);
    if (file) write_row(file, row);
}

const std::vector<Row> &rows() { return kept; }
size_t row_count() { return recorded; }

bool write_csv(const std::string &path) {
    std::FILE *out = std::fopen(path.c_str(), "w");
    if (!out) return false;
    std::fputs(HEADER, out);
    for (const Row &row : kept) write_row(out, row);
    // Buffered rows may be written only now, so a failed close means failure.
    return std::fclose(out) == 0;
}

}  // namespace toolpath
