// What the client's presentation did, read from its log: the media time it has reached
// (the progress line), the frames shown, late and dropped, the A/V offset at presentation,
// the buffer it held, and the timeline of all that over media time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/mmr-play/client_log.h"
#include "tools/mmr-play/options.h"
#include "tools/mmr-play/png_io.h"
#include "tools/mmr-play/report.h"

namespace mmr::play {

struct PresentationTally {
    bool seen = false;   // the client presents (it logged a presented frame or figures)
    double clock_s = 0;  // the media clock at the last frame shown
    uint64_t shown = 0, late = 0;
    bool figures = false;                   // the client's closing figures came
    std::map<std::string, double> closing;  // of the session that showed the most frames
};

// One point per bucket of media time.
struct MediaTimelinePoint {
    double bytes = 0;  // AV bytes of the samples whose start falls here
    bool has_buffer = false;
    double buffer_ms = 0;  // the client's video buffer when it showed a frame here
    bool has_offset = false;
    double offset_ms = 0;  // the A/V offset at presentation, the last here
};

class PresentationLog {
public:
    explicit PresentationLog(std::string path) : tail_(std::move(path)) {}
    void Poll();
    const PresentationTally& tally() const { return tally_; }
    // The timeline over the media time seen, in `buckets` buckets; *bucket_s their length.
    std::vector<MediaTimelinePoint> Timeline(int buckets, double* bucket_s) const;

private:
    void Take(const LogLine& line);

    LogTail tail_;
    PresentationTally tally_;
    struct Sample {
        double media_s;
        double bytes;
    };
    struct Shown {
        double media_s, buffer_ms, offset_ms;
    };
    std::vector<Sample> samples_;
    std::vector<Shown> shown_;
};

// Three panels over media time: AV MB per media second, what the client held, the A/V
// offset at presentation.
Picture MakeMediaTimeline(const std::vector<MediaTimelinePoint>& points, double bucket_s);

// Summary lines and JSON fields ("presentation": {...}) for what the client presented;
// empty when it presented nothing.
std::string PresentationSummaryText(const PresentationTally& t);
std::string PresentationSummaryJson(const PresentationTally& t);

// The client's options for how it plays: in real time unless --fast or --fast-client
// (which only reads), with a window for --window.
void AddPresentationArgs(const PlayOptions& options, const std::string& program,
                         std::vector<std::string>* args);

// timeline.png over media time; a note in *pictures when it cannot be written.
void DrawMediaTimeline(const PlayOptions& options, const PresentationLog& log,
                       PictureReport* pictures);

// Adds "key": value (JSON already) to the object `json` ("{...}" and a newline); null
// when value is empty.
void AddJsonField(std::string* json, const std::string& key, const std::string& value);

}  // namespace mmr::play
