// What the latency bench needs around its plays: child processes, the JSON-lines fields it
// reads from mmr-play's and the client's files, and the order statistics it prints.
#pragma once

#include <string>
#include <vector>

namespace mmr::bench {

// Runs args[0] with its output in `log`; the exit code, or -1.
int Spawn(std::vector<std::string> args, const std::string& log);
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
