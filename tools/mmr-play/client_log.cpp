/*
 * Follows a client's log of one JSON object per line while it is being written, and tallies what
 * the client did. LogTail::ReadNew appends new bytes to partial_; Poll hands each complete, parsed
 * line to a callback and removes it, while Holds only looks for record kinds and leaves the lines
 * for a later Poll. RecordKind finds a line's kind without parsing, so unwanted records cost
 * little. ClientLogReader::Poll feeds the lines to Take, which updates tally_ and marks_, and
 * Timeline later spreads the marks over equal spans of time.
 */
#include "tools/mmr-play/client_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace mmr::play {
namespace {

// A JSON string starting after its opening quote; advances *at past the closing one.
bool ReadString(const std::string& s, size_t* at, std::string* out) {
    // On failure *at keeps its old value and *out may hold part of the text, so callers give up on
    // the line.
    out->clear();
    for (size_t i = *at; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            *at = i + 1;
            return true;
        }
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        // A backslash as the last character means the string was cut off.
        if (++i >= s.size())
            return false;
        switch (s[i]) {
            case 'n':
                out->push_back('\n');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'u':
                if (i + 4 >= s.size())
                    return false;
                out->push_back(
                    static_cast<char>(std::strtol(s.substr(i + 1, 4).c_str(), nullptr, 16)));
                i += 4;
                break;
            // Covers the quote, backslash and slash, which stand for themselves after a backslash.
            default:
                out->push_back(s[i]);
        }
    }
    return false;
}

// Skips a nested object or array starting at *at.
bool SkipNested(const std::string& s, size_t* at) {
    // The first character is the opening bracket, so depth becomes 1 at once and returns to 0 at
    // its partner. Strings are read as a whole: in {"a":"}"} the quoted brace does not count.
    int depth = 0;
    std::string ignored;
    for (size_t i = *at; i < s.size(); ++i) {
        if (s[i] == '"') {
            size_t j = i + 1;
            if (!ReadString(s, &j, &ignored))
                return false;
            // ReadString leaves j past the closing quote; one is taken off because the loop adds
            // it again.
            i = j - 1;
        } else if (s[i] == '{' || s[i] == '[') {
            ++depth;
        } else if ((s[i] == '}' || s[i] == ']') && --depth == 0) {
            *at = i + 1;
            return true;
        }
    }
    return false;
}

}  // namespace

// An absent key and an empty string look the same here.
std::string LogLine::Str(const std::string& key) const {
    auto it = text.find(key);
    return it == text.end() ? "" : it->second;
}

// An absent key reads as 0, so where 0 is a real value, as with pts, Take asks Has first.
double LogLine::Num(const std::string& key) const {
    auto it = num.find(key);
    return it == num.end() ? 0 : it->second;
}

// Reads one flat object: strings go to text, numbers and booleans to num, and nested values are
// skipped without a trace. On false, *out may hold the pairs read so far. Whatever follows the
// closing brace is not looked at.
bool ParseLogLine(const std::string& s, LogLine* out) {
    *out = LogLine{};
    size_t at = 0;
    auto skipSpace = [&] {
        while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at])))
            ++at;
    };
    skipSpace();
    if (at >= s.size() || s[at++] != '{')
        return false;
    for (;;) {
        skipSpace();
        if (at < s.size() && s[at] == '}')
            return true;
        std::string key;
        if (at >= s.size() || s[at++] != '"' || !ReadString(s, &at, &key))
            return false;
        skipSpace();
        if (at >= s.size() || s[at++] != ':')
            return false;
        skipSpace();
        if (at >= s.size())
            return false;
        if (s[at] == '"') {
            std::string value;
            ++at;
            if (!ReadString(s, &at, &value))
                return false;
            out->text[key] = value;
        } else if (s[at] == '{' || s[at] == '[') {
            if (!SkipNested(s, &at))
                return false;
        } else {
            // A bare value ends at the next comma or brace; a line without either was cut off and
            // is rejected.
            const size_t end = s.find_first_of(",}", at);
            if (end == std::string::npos)
                return false;
            std::string raw = s.substr(at, end - at);
            while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back())))
                raw.pop_back();
            // Booleans are stored as 1 and 0, which lets Take test flags with Num. A null stores
            // nothing, so the key counts as absent.
            if (raw == "true" || raw == "false")
                out->num[key] = raw == "true" ? 1 : 0;
            else if (raw != "null") {
                char* e = nullptr;
                const double v = std::strtod(raw.c_str(), &e);
                // The whole text must be a number: both an empty value and 12x fail the line.
                if (e == raw.c_str() || *e != '\0')
                    return false;
                out->num[key] = v;
            }
            at = end;
        }
        skipSpace();
        if (at < s.size() && s[at] == ',') {
            ++at;
            continue;
        }
        // Without a comma, only the closing brace may follow a pair.
        return at < s.size() && s[at] == '}';
    }
}

// Gives av for a line holding "rec": "av", and an empty view when there is no such key or its
// value is not a string. The result points into `line` and is valid only as long as that buffer
// is.
std::string_view RecordKind(std::string_view line) {
    for (size_t at = line.find("\"rec\""); at != std::string_view::npos;
         at = line.find("\"rec\"", at + 1)) {
        size_t i = at + 5;
        while (i < line.size() && line[i] == ' ')
            ++i;
        if (i >= line.size() || line[i] != ':')
            continue;  // a text that ends in "rec", not the key
        ++i;
        while (i < line.size() && line[i] == ' ')
            ++i;
        if (i >= line.size() || line[i] != '"')
            return {};
        // The value is taken raw up to the next quote, so a kind containing an escape would not
        // match its parsed form.
        const size_t end = line.find('"', i + 1);
        return end == std::string_view::npos ? std::string_view() : line.substr(i + 1, end - i - 1);
    }
    return {};
}

LogTail::~LogTail() {
    if (fd_ >= 0)
        ::close(fd_);
}

void LogTail::Reopen() {
    // Reading without touching the file's access time spares a write of its inode on every
    // poll; only the file's owner may ask for it.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (fd_ < 0 && errno == EPERM)
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    // A newly opened file is read from the start, so bytes and scan position from before must not
    // mix with it.
    offset_ = 0;
    partial_.clear();
    scanned_ = 0;
}

void LogTail::ReadNew() {
    if (fd_ < 0)
        Reopen();
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0)
        return;  // not there yet: looked for again at the next poll
    // The size is taken once per call, so a writer that keeps appending cannot hold the loop here;
    // later bytes wait for the next call.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // A writer that opened the file anew for writing cut it short: its lines start again.
    if (size < offset_) {
        offset_ = 0;
        partial_.clear();
        scanned_ = 0;
    }
    char buf[65536];
    while (offset_ < size) {
        // pread uses offset_ alone and ignores the descriptor's own position. An interrupted read
        // is tried again; an error or early end keeps what has arrived.
        const ssize_t n = ::pread(fd_, buf, std::min<uint64_t>(sizeof buf, size - offset_),
                                  static_cast<off_t>(offset_));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        offset_ += static_cast<uint64_t>(n);
        partial_.append(buf, static_cast<size_t>(n));
    }
}

void LogTail::Poll(const std::function<void(const LogLine&)>& take) {
    ReadNew();
    size_t start = 0;
    // Start moves past every complete line, including those skipped or unparsable, so a bad line
    // is dropped once and not met again.
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string_view text(partial_.data() + start, nl - start);
        // The kind is checked on the raw text, before the cost of copying and parsing the line.
        if (!skip_.empty() &&
            std::find(skip_.begin(), skip_.end(), RecordKind(text)) != skip_.end())
            continue;
        LogLine line;
        if (ParseLogLine(std::string(text), &line))
            take(line);
    }
    partial_.erase(0, start);  // a line still being written waits for its end
    // The erase shifted the buffer, so the position kept by Holds no longer fits and starts again
    // at 0.
    scanned_ = 0;
}

// Looks at complete lines only and consumes none of them. scanned_ remembers how far it got, so
// repeated calls do not search the same lines again.
bool LogTail::Holds(const std::vector<std::string_view>& recs) {
    ReadNew();
    for (size_t nl; (nl = partial_.find('\n', scanned_)) != std::string::npos;) {
        const std::string_view kind =
            RecordKind(std::string_view(partial_.data() + scanned_, nl - scanned_));
        // Moved before the test, so a matching line is reported once and the next call goes on
        // behind it.
        scanned_ = nl + 1;
        if (std::find(recs.begin(), recs.end(), kind) != recs.end())
            return true;
    }
    return false;
}

void ClientLogReader::Poll() {
    tail_.Poll([this](const LogLine& line) { Take(line); });
}

// The records taken here; the reader's tail passes over the others unparsed (see the
// constructor): one taken here must not be in that list.
void ClientLogReader::Take(const LogLine& line) {
    ClientTally& t = tally_;
    const std::string rec = line.Str("rec");
    const double ms = line.Num("t_ms");
    if (rec == "av") {
        const std::string name = line.Str("name");
        // Each record counts 36 bytes on top of its length, so a record of length 1000 adds 1036.
        const uint64_t bytes = 36 + static_cast<uint64_t>(line.Num("length"));
        t.av_bytes += bytes;
        // A start counts only when the record says its times are valid; the maximum keeps a late,
        // lower start from moving it back.
        if ((name == "VIDEO_SAMPLE" || name == "AUDIO_SAMPLE") && line.Num("times_valid") != 0)
            t.last_start = std::max(t.last_start, static_cast<int64_t>(line.Num("start")));
        if (name == "VIDEO_SAMPLE")
            ++t.video_samples;
        else if (name == "AUDIO_SAMPLE")
            ++t.audio_samples;
        else if (name == "END_OF_STREAM")
            ++t.end_of_streams;
        else
            ++t.flushes;
        // Set before the mark is stored. Timeline measures from first_ms, so no mark may exist
        // without it.
        if (t.first_ms < 0)
            t.first_ms = ms;
        t.last_ms = ms;
        marks_.push_back(Mark{ms, bytes, false, 0});
    } else if (rec == "decoded" || (rec == "jpeg" && line.Str("outcome") == "decoded")) {
        // A decoded JPEG counts as a video frame and needs no stream field.
        const bool video = rec == "jpeg" || line.Str("stream") == "video";
        if (!video) {
            t.audio_decoded += static_cast<uint64_t>(line.Num("samples"));
            return;
        }
        ++t.video_decoded;
        // Without a pts the previous one stays, instead of being replaced by the 0 that Num gives
        // for an absent key.
        if (line.Has("pts"))
            t.last_video_pts = static_cast<int64_t>(line.Num("pts"));
        if (line.Has("av_offset")) {
            t.has_offset = true;
            t.av_offset = static_cast<int64_t>(line.Num("av_offset"));
            t.av_offset_max = std::max<int64_t>(t.av_offset_max, std::llabs(t.av_offset));
            // The first offset sets both extremes, so the fields' starting values never count: -30
            // followed by -10 gives lowest -30 and highest -10.
            const bool first = !t.has_offset_extremes;
            t.av_offset_lowest = first ? t.av_offset : std::min(t.av_offset_lowest, t.av_offset);
            t.av_offset_highest = first ? t.av_offset : std::max(t.av_offset_highest, t.av_offset);
            t.has_offset_extremes = true;
            // Offsets seen before the first av record have no origin on the timeline and are left
            // out of it. Dividing by 1e4 gives milliseconds: 250000 becomes 25.
            if (t.first_ms >= 0)
                marks_.push_back(Mark{ms, 0, true, static_cast<double>(t.av_offset) / 1e4});
        }
        if (!line.Str("file").empty()) {
            SavedFrame f;
            f.index = static_cast<int64_t>(line.Num("frame"));
            // A frame counts as timed only if it has a pts as well as the flag, because pts reads
            // as 0 when absent.
            f.timed = line.Has("pts") && line.Num("timed") != 0;
            f.pts = static_cast<int64_t>(line.Num("pts"));
            f.file = line.Str("file");
            t.saved.push_back(f);
        }
    } else if (rec == "decode_error" || (rec == "jpeg" && line.Str("outcome") == "error")) {
        ++t.decode_errors;
    } else if (rec == "command") {
        ++t.commands[line.Str("name")];
    } else if (rec == "message" && line.Num("id") == 16) {
        ++t.messages16;
    } else if (rec == "summary") {
        t.summary_seen = true;
        // Replaces the whole map, so a later summary wins over an earlier one.
        t.summary = line.num;
    } else if (rec == "error") {
        t.errors.push_back(line.Str("cause"));
    } else if (rec == "url_decoded") {
        if (line.Str("stream") == "video")
            ++t.url_video_decoded;
    } else if (rec == "event") {
        std::string e = line.Str("event");
        if (e == "channel_closed")
            ++t.channels_closed;
        if (e == "url_played") {
            t.url_played = true;
            t.url_audio_decoded += static_cast<uint64_t>(line.Num("samples"));
        }
        if (!line.Str("cause").empty())
            e += " (" + line.Str("cause") + ")";
        // The cause is added to the text only after the comparisons above, which need the bare
        // event name.
        t.events.push_back(e);
    } else if (rec == "result" && line.Num("status") != 0) {
        // Only answers with a status other than 0 are listed among the events.
        t.events.push_back(line.Str("name") + " answered " +
                           std::to_string(static_cast<long long>(line.Num("status"))));
    }
}

std::vector<TimelinePoint> ClientLogReader::Timeline(int buckets, double* bucket_ms) const {
    std::vector<TimelinePoint> out;
    *bucket_ms = 1;
    // Checked before the division by buckets; the caller gets an empty list and a width of 1.
    if (marks_.empty() || buckets <= 0)
        return out;
    const double first = tally_.first_ms;
    double last = first;
    // The latest mark is searched for, as the marks need not be in time order. With marks from
    // 1000 to 3000 ms and 4 buckets, each is 500 ms wide; the minimum of 1 ms avoids a division by
    // zero when all marks share one time.
    for (const Mark& m : marks_)
        last = std::max(last, m.t_ms);
    *bucket_ms = std::max(1.0, (last - first) / buckets);
    out.resize(static_cast<size_t>(buckets));
    // Each point carries the end of its span: 1500 for the first bucket in that example.
    for (int i = 0; i < buckets; ++i)
        out[static_cast<size_t>(i)].t_ms = first + (i + 1) * *bucket_ms;
    for (const Mark& m : marks_) {
        // The last mark falls exactly on the upper edge, (3000 - 1000) / 500 = 4, and is put into
        // bucket 3. A mark earlier than first_ms goes into bucket 0.
        const auto i =
            std::min<int64_t>(buckets - 1, static_cast<int64_t>((m.t_ms - first) / *bucket_ms));
        TimelinePoint& p = out[static_cast<size_t>(std::max<int64_t>(0, i))];
        p.av_bytes += m.bytes;
        // Bytes add up within a bucket, but of several offsets the last one stored stands.
        if (m.has_offset) {
            p.has_offset = true;
            p.av_offset_ms = m.offset_ms;
        }
    }
    return out;
}

}  // namespace mmr::play
