/*
 * Starts several player processes and holds them at a common gate so that their runs overlap. The
 * constructor spawns them with the path of a go file, Go polls for their ready files and then
 * writes the go file, and Wait collects the exits. The pid, status and reaped vectors share one
 * index per player, and Played needs a reaped status, so the calls go in that order.
 */
#include "bench/support/player_group.h"

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/support/bench_files.h"
#include "tests/support/free_port.h"

namespace mmr::bench {

PlayerGroup::PlayerGroup(const std::string& player, const std::string& dir, const std::string& clip,
                         int n, const std::vector<std::string>& extra)
    : dir_(dir), status_(static_cast<size_t>(n), 0), reaped_(static_cast<size_t>(n), false) {
    // A go file left by an earlier group would open the gate at once.
    std::filesystem::remove(dir + "/go");
    for (int i = 0; i < n; ++i) {
        const std::string out = OutDir(i);
        std::error_code ec;
        std::filesystem::remove_all(out, ec);
        std::filesystem::create_directories(out);
        std::vector<std::string> args = {player,       "--quiet",
                                         "--out",      out,
                                         "--av-port",  std::to_string(mmr::test::FreePort()),
                                         "--run-when", dir + "/go"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!clip.empty())
            args.push_back(clip);
        pids_.push_back(SpawnLogged(args, out + ".log"));
    }
}

std::string PlayerGroup::OutDir(int i) const {
    return dir_ + "/run" + std::to_string(i);
}

void PlayerGroup::Go(std::chrono::seconds limit) {
    // One deadline covers the whole group, and the go file is written even when it passes.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < size(); ++i) {
        const std::string ready = OutDir(i) + "/ready";
        while (pids_[i] > 0 && !reaped_[i] && !std::filesystem::exists(ready) &&
               std::chrono::steady_clock::now() < until) {
            // WNOHANG returns 0 while the player runs; one that ended early is reaped here, and
            // Wait then skips it.
            reaped_[i] = ::waitpid(pids_[i], &status_[i], WNOHANG) == pids_[i];
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::ofstream(dir_ + "/go") << "go\n";
}

void PlayerGroup::Wait() {
    for (int i = 0; i < size(); ++i) {
        if (pids_[i] > 0 && !reaped_[i])
            reaped_[i] = ::waitpid(pids_[i], &status_[i], 0) == pids_[i];
    }
}

std::string PlayerGroup::Summary(int i) const {
    return ReadFile(OutDir(i) + "/summary.json");
}

bool PlayerGroup::Played(int i) const {
    // A status starts at 0, which reads as a clean exit, so reaped_ has to be checked first.
    return pids_[i] > 0 && reaped_[i] && WIFEXITED(status_[i]) && WEXITSTATUS(status_[i]) == 0 &&
           Summary(i).find("\"outcome\":\"played\"") != std::string::npos;
}

}  // namespace mmr::bench
