// The client's record log: one JSON object per line, for every record and AV packet header
// it sees or sends, written to a file (--log) and/or handed to a test's sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace mmr::client {

// Builds one JSON object, keys in the order they are added.
class JsonLine {
public:
    // `value` must be UTF-8; control characters, quotes and backslashes are escaped.
    JsonLine& Str(std::string_view key, std::string_view value);
    // Arbitrary bytes from a peer: every byte outside printable ASCII becomes \u00XX.
    JsonLine& Bytes(std::string_view key, std::string_view value);
    JsonLine& Int(std::string_view key, int64_t value);
    JsonLine& Uint(std::string_view key, uint64_t value);
    // A checksum or hash as a string of 16 lower-case hex digits.
    JsonLine& Hex64(std::string_view key, uint64_t value);
    JsonLine& Real(std::string_view key, double value);
    JsonLine& Bool(std::string_view key, bool value);
    // A value that is already JSON (an object or array built elsewhere).
    JsonLine& Raw(std::string_view key, std::string_view json);
    std::string Text() const { return body_ + "}"; }

private:
    void Key(std::string_view key);
    std::string body_ = "{";
};

// Appends `text` to `out` as a JSON string literal (with quotes).
void AppendJsonString(std::string* out, std::string_view text, bool escape_non_ascii);

// Thread-safe line writer. Each line gets "t_ms", milliseconds since the log was made.
class JsonLog {
public:
    JsonLog();
    ~JsonLog();
    JsonLog(const JsonLog&) = delete;
    JsonLog& operator=(const JsonLog&) = delete;

    // Truncates and opens the file; false with the cause in *error.
    bool Open(const std::string& path, std::string* error);
    // Every line also goes to `sink`, called after the line is written and outside the
    // log's lock; set before the client starts.
    void SetSink(std::function<void(const std::string&)> sink);
    void Write(const JsonLine& line);

private:
    const std::chrono::steady_clock::time_point start_;
    std::mutex mu_;
    std::FILE* file_ = nullptr;                     // guarded by mu_
    std::function<void(const std::string&)> sink_;  // guarded by mu_
};

}  // namespace mmr::client
