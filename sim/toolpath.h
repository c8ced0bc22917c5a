// Recorded toolpath of the simulated printer: where the nozzle was, and how much
// filament each extruder motor had fed, over virtual time.
//
// Rows are kept in memory (for tests) and/or streamed to a CSV file (for long runs
// of printer-sim) with the header
//     t_s,x,y,z,e0,e1,e2
// (virtual seconds; effector position in mm; millimetres of filament per extruder
// motor). The mechanics record a row at most once per sampling interval, and only
// when a motor has moved since the last row.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace toolpath {

struct Row {
    double t_s;
    double x, y, z;      // effector (nozzle) position
    double e[3];         // filament fed per extruder motor
    double carriage[3];  // carriage heights of the three towers (memory only)
};

void reset();                             // no rows; the file and the keep_rows choice stay
void keep_rows(bool keep);                // false: rows go only to the file (long runs)
bool stream_to(const std::string &path);  // open (truncate) and write the header
void close();                             // flush and close the file, if any
void record(const Row &row);
const std::vector<Row> &rows();
size_t row_count();                       // rows recorded since reset (kept or not)
bool write_csv(const std::string &path);  // the rows kept in memory, as one file
void write_row(std::FILE *out, const Row &row);

}  // namespace toolpath
