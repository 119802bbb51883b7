// Child processes, test clips, flat JSON fields and order statistics for the benches.
#include "bench/support/bench_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

// Handed to posix_spawnp so that children inherit this process's environment.
extern char** environ;

namespace mmr::bench {

// Taken by value because argv points straight into these strings, which must stay put until
// posix_spawnp returns.
pid_t SpawnLogged(std::vector<std::string> args, const std::string& log) {
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child runs these actions in the order they were added: stdout is opened on the log, then
    // stderr is duplicated from it. Both share one file offset, so neither overwrites the other.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int Spawn(std::vector<std::string> args, const std::string& log) {
    const pid_t pid = SpawnLogged(std::move(args), log);
    int status = -1;
    // waitpid with -1 would wait for any child at all, such as a player that a PlayerGroup still
    // tracks, so a failed spawn skips it.
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code and gives -1 as well.
    return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MakeH264Clip(const std::string& path, int seconds) {
    const std::string log = path + ".ffmpeg.log";
    // Both lavfi sources are endless, so -t is what ends the clip. -loglevel error leaves little
    // but failures in the log that is printed below.
    const int rc = Spawn({"ffmpeg",
                          "-nostdin",
                          "-loglevel",
                          "error",
                          "-y",
                          "-f",
                          "lavfi",
                          "-i",
                          "testsrc2=size=1280x720:rate=25",
                          "-f",
                          "lavfi",
                          "-i",
                          "sine=frequency=440:sample_rate=44100",
                          "-t",
                          std::to_string(seconds),
                          "-c:v",
                          "libx264",
                          "-preset",
                          "veryfast",
                          "-g",
                          "25",
                          "-pix_fmt",
                          "yuv420p",
                          "-c:a",
                          "aac",
                          "-b:a",
                          "128k",
                          path},
                         log);
    if (rc != 0)
        std::fprintf(stderr, "ffmpeg could not make %s:\n%s\n", path.c_str(),
                     ReadFile(log).c_str());
    return rc == 0;
}

// A file that cannot be opened reads as an empty string, so PlayerGroup::Played takes a missing
// summary as not played.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(std::move(line));
    return lines;
}

double JsonNumber(const std::string& json, const std::string& key, size_t from) {
    // The opening quote keeps a key from matching the tail of a longer one: key n passes over
    // "min":3 and finds "n":20.
    const std::string k = "\"" + key + "\":";
    const size_t at = json.find(k, from);
    if (at == std::string::npos)
        return std::nan("");
    const char* p = json.c_str() + at + k.size();
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    return end == p ? std::nan("") : v;
}

std::string JsonString(const std::string& json, const std::string& key) {
    const std::string k = "\"" + key + "\":\"";
    const size_t at = json.find(k);
    if (at == std::string::npos)
        return {};
    // In {"outcome":"played"} the 11-character pattern is found at 1 and the closing quote at 18,
    // so 18 - 1 - 11 gives the 6 characters of the value.
    const size_t end = json.find('"', at + k.size());
    return end == std::string::npos ? std::string()
                                    : json.substr(at + k.size(), end - at - k.size());
}

std::vector<double> JsonNumbers(const std::string& json, const std::string& key) {
    std::vector<double> out;
    const std::string k = "\"" + key + "\":[";
    const size_t at = json.find(k);
    if (at == std::string::npos)
        return out;
    const char* p = json.c_str() + at + k.size();
    while (*p != ']' && *p != '\0') {
        char* end = nullptr;
        const double v = std::strtod(p, &end);
        // Stops at the first element that is not a number and keeps those before it: [1,null,3]
        // gives just 1.
        if (end == p)
            break;
        out.push_back(v);
        p = end;
        if (*p == ',')
            ++p;
    }
    return out;
}

double MonoMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

Spread SpreadOf(std::vector<double> v) {
    Spread s;
    s.n = v.size();
    // With no samples the figures stay 0, and only n tells that apart from real zeros.
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    // Nearest rank.
    auto rank = [&](double q) {
        // With 10 samples the median rank is ceil(5) = 5, the fifth smallest and not a mean of the
        // middle two; p95 is ceil(9.5) = 10, the largest.
        const size_t r = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
        return v[std::clamp<size_t>(r, 1, v.size()) - 1];
    };
    s.median = rank(0.5);
    s.p95 = rank(0.95);
    s.max = v.back();
    return s;
}

}  // namespace mmr::bench
