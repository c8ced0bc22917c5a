// Shared by the end-to-end tests: running the printer-sim program on a file of
// tests/data, reading its toolpath trace, and the machine's geometry as built.
#pragma once

#include <math.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mechanics.h"
#include "support/sim_program.h"

namespace e2e {

// The sliced files sit in tests/data beside this source (E2E_DATA overrides).
inline std::string data_file(const std::string &name) {
    if (const char *dir = getenv("E2E_DATA")) return std::string(dir) + "/" + name;
    const std::string here = __FILE__;
    const std::string tests = here.substr(0, here.rfind('/', here.rfind('/') - 1));
    return tests + "/data/" + name;
}

// printer-sim with `args`; a whole print may take a few minutes of a slow
// (sanitizer) build before the run is stopped as hung.
inline sim_program::Outcome run_sim(const sim_program::TempDir &dir,
                                    const std::vector<std::string> &args) {
    constexpr int LIMIT_S = 300;
    return sim_program::run(dir, args, "", LIMIT_S);
}

// ------------------------------------------------------------ geometry and trace

struct Vec {
    double x, y, z;
};
inline Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline double norm(Vec a) { return sqrt(dot(a, a)); }

// Carriage heights of the machine as built (the simulated mechanics' geometry).
inline void carriages_of(Vec p, double h[3]) {
    const double c30 = 0.8660254037844386, r = mechanics::RADIUS_MM;
    const double tx[3] = {-c30 * r, c30 * r, 0}, ty[3] = {-0.5 * r, -0.5 * r, r};
    for (int t = 0; t < 3; t++)
        h[t] = p.z + sqrt(mechanics::ROD_MM * mechanics::ROD_MM - (p.x - tx[t]) * (p.x - tx[t]) -
                          (p.y - ty[t]) * (p.y - ty[t]));
}

struct Sample {
    double t;
    float x, y, z, e[3];
};

inline std::vector<Sample> read_trace(const std::string &path) {
    std::vector<Sample> rows;
    FILE *in = fopen(path.c_str(), "r");
    if (!in) return rows;
    char header[64];
    if (fgets(header, sizeof header, in)) {
        Sample s;
        while (fscanf(in, "%lf,%f,%f,%f,%f,%f,%f", &s.t, &s.x, &s.y, &s.z, &s.e[0], &s.e[1],
                      &s.e[2]) == 7)
            rows.push_back(s);
    }
    fclose(in);
    return rows;
}

inline Vec at(const Sample &s) { return {s.x, s.y, s.z}; }

}  // namespace e2e
