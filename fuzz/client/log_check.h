// A record-log sink for the client targets: every line must be one JSON object with no raw
// control characters, whatever bytes the server sent.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace mmr::fuzz {

inline void CheckLogLine(const std::string& line) {
    bool ok = line.size() >= 2 && line.front() == '{' && line.back() == '}';
    for (unsigned char c : line)
        ok = ok && c >= 0x20;
    if (!ok) {
        std::fprintf(stderr, "client log line is not one JSON object: %s\n", line.c_str());
        std::abort();
    }
}

}  // namespace mmr::fuzz
