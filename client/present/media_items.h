// What the decoders hand the presentation: a picture with its time, a block of sound as
// interleaved 16-bit PCM with its time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "client/present/ticks.h"

struct AVFrame;

namespace mmr::client::present {

struct QueuedFrame {
    Ticks pts = 0;
    Ticks duration = 0;  // 0: not known (the presenter takes the previous frame's)
    int32_t width = 0, height = 0;
    // The samples use 16-235 for luma (the renderer's JPEG frames carry YUY2's studio
    // range) and must be expanded for display.
    bool studio_range = false;
    std::shared_ptr<const AVFrame> picture;  // decoded planes; null when only timed
};

struct PcmBlock {
    Ticks pts = 0;
    int32_t rate = 0;
    int32_t channels = 0;
    std::vector<int16_t> samples;  // interleaved

    int64_t Frames() const { return channels > 0 ? samples.size() / channels : 0; }
    Ticks Duration() const { return rate > 0 ? Frames() * kTicksPerSecond / rate : 0; }
};

}  // namespace mmr::client::present
