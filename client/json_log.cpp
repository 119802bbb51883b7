/*
 * Builds one-line JSON objects and writes them, stamped with the time, to a file and a sink. A
 * JsonLine grows its text as each key is added and leaves off the closing brace until Text is
 * called. JsonLog::Write puts the time in front, writes the file under the lock, then calls the
 * sink.
 */
#include "client/json_log.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace mmr::client {

void AppendJsonString(std::string* out, std::string_view text, bool escape_non_ascii) {
    static const char kHex[] = "0123456789abcdef";
    out->push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(ch);
        } else if (c == '\n') {
            out->append("\\n");
        } else if (c < 0x20 || c == 0x7f || (escape_non_ascii && c >= 0x80)) {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
        } else {
            out->push_back(ch);
        }
    }
    out->push_back('"');
}

void JsonLine::Key(std::string_view key) {
    // The body starts as a lone brace, so a longer one already holds a member and needs a comma.
    if (body_.size() > 1)
        body_.push_back(',');
    AppendJsonString(&body_, key, false);
    body_.push_back(':');
}

JsonLine& JsonLine::Str(std::string_view key, std::string_view value) {
    Key(key);
    AppendJsonString(&body_, value, false);
    return *this;
}

JsonLine& JsonLine::Hex64(std::string_view key, uint64_t value) {
    // Sixteen digits and the terminator. The value goes out as a string because many JSON readers
    // hold numbers as doubles, which lose precision above 2^53.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
    return Str(key, buf);
}

JsonLine& JsonLine::Bytes(std::string_view key, std::string_view value) {
    Key(key);
    AppendJsonString(&body_, value, true);
    return *this;
}

JsonLine& JsonLine::Int(std::string_view key, int64_t value) {
    Key(key);
    body_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::Uint(std::string_view key, uint64_t value) {
    Key(key);
    body_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::Real(std::string_view key, double value) {
    Key(key);
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(value)) {
        body_ += "null";
        return *this;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", value);
    body_ += buf;
    return *this;
}

JsonLine& JsonLine::Bool(std::string_view key, bool value) {
    Key(key);
    body_ += value ? "true" : "false";
    return *this;
}

// The text goes in unescaped and unchecked, so the caller must pass one complete JSON value
// without line breaks, or the one-object-per-line format is lost.
JsonLine& JsonLine::Raw(std::string_view key, std::string_view json) {
    Key(key);
    body_ += json;
    return *this;
}

JsonLog::JsonLog() : start_(std::chrono::steady_clock::now()) {}

JsonLog::~JsonLog() {
    if (file_ != nullptr)
        std::fclose(file_);
}

bool JsonLog::Open(const std::string& path, std::string* error) {
    // Opened before the old file is closed, so a failure leaves the log writing where it did.
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        *error = "cannot open log file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (file_ != nullptr)
        std::fclose(file_);
    file_ = f;
    return true;
}

void JsonLog::SetSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(mu_);
    sink_ = std::move(sink);
}

void JsonLog::Write(const JsonLine& line) {
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
                    .count();
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "{\"t_ms\":%.3f", ms);
    // An empty line's text is two characters and takes no comma. A stamp of 12.5 ms and {"a":1}
    // give {"t_ms":12.500,"a":1}.
    std::string text = line.Text();
    // Splice the stamp in front of the line's own keys.
    text = std::string(stamp) + (text.size() > 2 ? "," : "") + text.substr(1);
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (file_ != nullptr) {
            std::fputs(text.c_str(), file_);
            std::fputc('\n', file_);
            std::fflush(file_);
        }
        // Copied under the lock, so SetSink can replace the original while this call runs. The
        // mutex is not recursive: a sink that logged with it held would deadlock.
        sink = sink_;
    }
    // Outside the lock: a sink may log, notice or stop the client.
    if (sink)
        sink(text);
}

}  // namespace mmr::client
