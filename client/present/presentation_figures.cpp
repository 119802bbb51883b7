/*
 * Reduces the collected times to summaries and writes them, in milliseconds, as fields of one log
 * line. Offsets keep their sign for the extremes and lose it for the percentiles. The latency
 * lists are written whole and also by their largest value.
 */
#include "client/present/presentation_figures.h"

#include <algorithm>
#include <cstdlib>

namespace mmr::client::present {
namespace {

double Ms(Ticks t) {
    return static_cast<double>(t) / kTicksPerMs;
}

std::string MsList(const std::vector<Ticks>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0)
            out += ",";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", Ms(v[i]));
        out += buf;
    }
    return out + "]";
}

Ticks Largest(const std::vector<Ticks>& v) {
    // max_element returns the end iterator for an empty list, which must not be dereferenced, so
    // no measurements give 0.
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

}  // namespace

OffsetSummary SummariseOffsets(std::vector<Ticks> offsets) {
    OffsetSummary s;
    s.count = offsets.size();
    if (offsets.empty())
        return s;
    // The extremes must be read before the signs are dropped below: -30, 10 and 20 give a min of
    // -30 and a max of 20, while the percentiles see 10, 20, 30.
    auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
    s.min = *lo;
    s.max = *hi;
    for (Ticks& t : offsets)
        t = std::llabs(t);
    std::sort(offsets.begin(), offsets.end());
    // Nearest rank.
    auto rank = [&](int pct) {
        // Adding 99 rounds the rank up: with 3 offsets, p50 gives 249 / 100 = 2, the second
        // smallest, and p95 gives 384 / 100 = 3, the largest.
        size_t k = (offsets.size() * pct + 99) / 100;
        return offsets[std::clamp<size_t>(k, 1, offsets.size()) - 1];
    };
    s.p50 = rank(50);
    s.p95 = rank(95);
    return s;
}

OffsetSummary PresentationFigures::Offsets() const {
    return SummariseOffsets(offsets);
}

void PresentationFigures::AddTo(JsonLine* line) const {
    const OffsetSummary o = Offsets();
    line->Uint("frames_presented", frames_presented)
        .Uint("frames_late", frames_late)
        .Uint("frames_dropped", frames_dropped)
        .Uint("underruns", underruns)
        .Uint("av_offset_count", o.count)
        .Real("av_offset_p50_ms", Ms(o.p50))
        .Real("av_offset_p95_ms", Ms(o.p95))
        .Real("av_offset_min_ms", Ms(o.min))
        .Real("av_offset_max_ms", Ms(o.max))
        .Raw("start_latency_ms", MsList(start_latency))
        .Raw("seek_latency_ms", MsList(seek_latency))
        .Raw("stop_latency_ms", MsList(stop_latency))
        // The largest of each, for readers of flat lines.
        .Real("start_latency_max_ms", Ms(Largest(start_latency)))
        .Real("seek_latency_max_ms", Ms(Largest(seek_latency)))
        .Real("stop_latency_max_ms", Ms(Largest(stop_latency)));
}

}  // namespace mmr::client::present
