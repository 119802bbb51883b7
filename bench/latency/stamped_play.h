// A play by mmr-play's own code in this process, with the time of every AV packet and
// command the server writes, on the clock the client's log counts on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mmr::bench {

struct AvSend {
    // The renderer's Receive of the sample, bounded from above: the end of the previous send
    // on the thread that pushes it (Receive runs on that thread and sends before it returns),
    // or, for a thread's first sample, its send call. It includes what the upstream did
    // between its samples (reading, decoding) and the wait for the other input's send.
    double receive_ms = 0;
    double mono_ms = 0;  // the send call began, with the connection's send lock held
    int32_t type = 0;
    int64_t start = 0;  // 100-ns units, as on the wire
    int32_t length = 0;
};

struct CommandSend {
    double mono_ms = 0;
    int32_t id = 0;
};

// The child's side: mmr-play with `play_args`, then the stamps written to `stamps_path`.
// Returns mmr-play's exit code.
int StampedPlayMain(const std::vector<std::string>& play_args, const std::string& stamps_path);

bool ReadStamps(const std::string& path, std::vector<AvSend>* av,
                std::vector<CommandSend>* commands);

}  // namespace mmr::bench
