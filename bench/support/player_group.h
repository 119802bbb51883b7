// mmr-play processes started together: each builds its graph in an output folder of its own
// (with an AV port of its own) and runs only once every one has built its graph, so that
// their plays overlap as a server's sessions do.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace mmr::bench {

class PlayerGroup {
public:
    // Starts `n` runs of `player` with `extra` and `clip` (none: the built-in clip), in
    // dir/run0 ... dir/run<n-1>, each with its output in dir/run<i>.log.
    PlayerGroup(const std::string& player, const std::string& dir, const std::string& clip, int n,
                const std::vector<std::string>& extra);

    // Waits, at most `limit`, until every player has built its graph or ended; then lets
    // them all run.
    void Go(std::chrono::seconds limit);
    // Waits for every player to end.
    void Wait();

    int size() const { return static_cast<int>(pids_.size()); }
    pid_t Pid(int i) const { return pids_[i]; }
    bool Ended(int i) const { return reaped_[i]; }
    std::string OutDir(int i) const;
    // After Wait: its summary.json, and whether it exited 0 saying it played.
    std::string Summary(int i) const;
    bool Played(int i) const;

private:
    std::string dir_;
    std::vector<pid_t> pids_;
    std::vector<int> status_;
    std::vector<bool> reaped_;
};

}  // namespace mmr::bench
