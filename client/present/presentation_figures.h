// What a session's presentation did: frames shown, late and dropped, the A/V offset at the
// moment each frame was shown, sound underruns, and how long start, seek and stop took.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/json_log.h"
#include "client/present/ticks.h"

namespace mmr::client::present {

// Percentiles of the A/V offset at presentation. The offset of a frame is its time minus
// the sound being heard (with no sound, the media clock) when it was shown: positive means
// the picture came before its sound, negative after it.
struct OffsetSummary {
    uint64_t count = 0;
    Ticks p50 = 0, p95 = 0;  // of the magnitude
    Ticks min = 0, max = 0;  // signed extremes
};

struct PresentationFigures {
    uint64_t frames_presented = 0;
    // Past their time by more than one frame's duration when due: dropped, never shown.
    uint64_t frames_late = 0;
    // Not shown: the late ones and those a flush or stop discarded.
    uint64_t frames_dropped = 0;
    // Times the sound ran dry while running, before the end of the stream.
    uint64_t underruns = 0;
    std::vector<Ticks> offsets;  // one per frame shown (bounded, see kMaxOffsets)
    // RUN (after a stop, or the first) to the first frame shown.
    std::vector<Ticks> start_latency;
    // BEGINFLUSH to the first frame shown after it.
    std::vector<Ticks> seek_latency;
    // STOP to presentation stopped (queue emptied, sound silent).
    std::vector<Ticks> stop_latency;

    static constexpr size_t kMaxOffsets = 1 << 20;
    void AddOffset(Ticks offset) {
        if (offsets.size() < kMaxOffsets)
            offsets.push_back(offset);
    }
    OffsetSummary Offsets() const;
    // The figures as fields of `line` (times in milliseconds).
    void AddTo(JsonLine* line) const;
};

OffsetSummary SummariseOffsets(std::vector<Ticks> offsets);

}  // namespace mmr::client::present
