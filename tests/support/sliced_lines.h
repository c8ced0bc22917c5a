// The lines of a sliced print of tests/data, as a host sends them.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "host_link.h"

inline std::vector<std::string> sliced_lines(const std::string &name) {
    const std::string here = __FILE__;  // tests/support/sliced_lines.h
    const std::string tests = here.substr(0, here.rfind('/', here.rfind('/') - 1));
    std::ifstream in(tests + "/data/" + name);
    std::vector<std::string> lines;
    for (std::string raw; std::getline(in, raw);)
        for (const std::string &line : host_link::prepare_line(raw)) lines.push_back(line);
    return lines;
}
