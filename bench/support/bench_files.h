// What the benches need around their plays: child processes, the test clips they make with
// ffmpeg, the flat JSON fields they read from mmr-play's and the client's files, and the
// order statistics they print.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mmr::bench {

// Starts args[0] (looked up in PATH) with its output and errors in `log`; its pid, or -1.
pid_t SpawnLogged(std::vector<std::string> args, const std::string& log);
// Runs args[0] as SpawnLogged does and waits for it; the exit code, or -1.
int Spawn(std::vector<std::string> args, const std::string& log);
// A 1280 x 720, 25 fps H.264 clip (x264 veryfast, a key frame a second) with a 440 Hz AAC
// tone, `seconds` long, as `path`; false (with ffmpeg's words on stderr) when it fails.
bool MakeH264Clip(const std::string& path, int seconds);
std::string ReadFile(const std::string& path);
std::vector<std::string> ReadLines(const std::string& path);

// The number after "key": in a line of flat JSON, or NaN.
double JsonNumber(const std::string& json, const std::string& key, size_t from = 0);
// The string after "key":, or empty.
std::string JsonString(const std::string& json, const std::string& key);
// The numbers of the array after "key":.
std::vector<double> JsonNumbers(const std::string& json, const std::string& key);

// CLOCK_MONOTONIC in milliseconds: the clock the client's log times count on too.
double MonoMs();

struct Spread {
    size_t n = 0;
    double median = 0, p95 = 0, max = 0;
};
Spread SpreadOf(std::vector<double> v);

}  // namespace mmr::bench
