// The client's JSON-lines log, read while it grows: what the client received (AV packets by
// type, bytes, commands), what it decoded (frames, sound, the A/V offset, the frames it
// saved as pictures) and the messages it sent, with a timeline of bytes and offset.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mmr::play {

// One log line: its string and number fields (nested objects are skipped).
struct LogLine {
    std::map<std::string, std::string> text;
    std::map<std::string, double> num;
    std::string Str(const std::string& key) const;
    double Num(const std::string& key) const;  // 0 when absent
    bool Has(const std::string& key) const { return num.count(key) != 0; }
};

// False when the line is not a complete flat JSON object.
bool ParseLogLine(const std::string& line, LogLine* out);

struct SavedFrame {
    int64_t index = 0;  // of the session's decoded frames
    int64_t pts = 0;    // 100-ns units, when logged
    bool timed = false;
    std::string file;
};

struct TimelinePoint {
    double t_ms = 0;
    uint64_t av_bytes = 0;  // received in the interval that ends here
    bool has_offset = false;
    double av_offset_ms = 0;  // the last offset measured in the interval
};

struct ClientTally {
    uint64_t video_samples = 0, audio_samples = 0;  // AV packets received
    uint64_t end_of_streams = 0, flushes = 0;
    uint64_t av_bytes = 0;  // headers and payloads
    uint64_t video_decoded = 0;
    uint64_t audio_decoded = 0;  // sound samples (per channel)
    uint64_t decode_errors = 0;
    bool has_offset = false;
    int64_t av_offset = 0;      // 100-ns units, the last measured
    int64_t av_offset_max = 0;  // the largest either way (its size)
    // The signed extremes of the offset: picture time minus the end of the sound decoded
    // so far, so + is the picture ahead of the sound. 100-ns units.
    int64_t av_offset_lowest = 0, av_offset_highest = 0;
    bool has_offset_extremes = false;
    // A URL the client opened and played itself: what it decoded.
    uint64_t url_video_decoded = 0, url_audio_decoded = 0;
    bool url_played = false;
    uint64_t messages16 = 0;  // end-of-stream messages sent
    int64_t last_video_pts = -1;
    int64_t last_start = 0;                    // latest start time of a timed sample, 100-ns units
    std::map<std::string, uint64_t> commands;  // received, by name
    std::vector<SavedFrame> saved;
    std::string video_subtype;  // of the last VIDEO_FORMAT the client took, when logged
    double first_ms = -1, last_ms = 0;
    bool summary_seen = false;  // the client logged its closing summary
    std::map<std::string, double> summary;
    std::vector<std::string> errors;  // the client's error lines
    std::vector<std::string> events;  // the client's events and non-zero answers, in order
    uint64_t channels_closed = 0;     // command channels that ended
};

// The lines a growing JSON-lines log has gained, whole lines only: a line still being
// written waits for its end. The file stays open between polls (a poll reads only what was
// added); one that does not exist yet is looked for again at the next poll, and one cut
// short (opened anew for writing) is read again from its start.
class LogTail {
public:
    // Lines whose "rec" is one of `skip` are passed over unparsed: a reader with no use for
    // them is spared their parse, which is most of what reading a log costs.
    explicit LogTail(std::string path, std::vector<std::string> skip = {})
        : path_(std::move(path)), skip_(std::move(skip)) {}
    ~LogTail();
    LogTail(const LogTail&) = delete;
    LogTail& operator=(const LogTail&) = delete;
    // Hands every line added since the last call, that parses, to `take`.
    void Poll(const std::function<void(const LogLine&)>& take);
    // Reads what was added without parsing it: whether a whole line not yet handed on is a
    // record of one of `recs`. Such lines still go to `take` at the next Poll.
    bool Holds(const std::vector<std::string_view>& recs);
    // What has been read and not yet handed on, in bytes.
    size_t Unparsed() const { return partial_.size(); }

private:
    void Reopen();
    void ReadNew();

    const std::string path_;
    const std::vector<std::string> skip_;
    int fd_ = -1;
    uint64_t offset_ = 0;
    std::string partial_;  // read, not yet handed on
    size_t scanned_ = 0;   // the bytes of partial_ whose whole lines Holds has looked at
};

// The record kind of a log line (its "rec" text) found without parsing the line; empty when
// it has none.
std::string_view RecordKind(std::string_view line);

class ClientLogReader {
public:
    explicit ClientLogReader(std::string path)
        : tail_(std::move(path), {"av_payload", "present", "presentation"}) {}
    // Reads what was added since the last call.
    void Poll();
    // Whether an event or a message of the client (a channel closed, message 16) came since
    // the last Poll, told without parsing what came: Poll then brings them into the tally.
    // True as well once what waits passes kMaxUnparsed, so that a long play holds no more.
    bool NewsWaiting() {
        return tail_.Holds({"event", "message"}) || tail_.Unparsed() > kMaxUnparsed;
    }
    static constexpr size_t kMaxUnparsed = 1 << 20;
    const ClientTally& tally() const { return tally_; }
    // The timeline so far in `buckets` equal intervals from the first AV packet to the last
    // line seen (each at least a millisecond); *bucket_ms gets their length.
    std::vector<TimelinePoint> Timeline(int buckets, double* bucket_ms) const;

private:
    void Take(const LogLine& line);

    LogTail tail_;
    ClientTally tally_;
    struct Mark {
        double t_ms;
        uint64_t bytes;  // 0 for an offset mark
        bool has_offset;
        double offset_ms;
    };
    std::vector<Mark> marks_;  // AV packets and measured offsets, in log order
};

}  // namespace mmr::play
