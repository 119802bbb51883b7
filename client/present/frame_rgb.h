// A decoded picture as 24-bit RGB for a window or a comparison. Pictures marked studio
// range (luma 16-235, chroma 16-240) are expanded to the full 0-255 scale, as a display
// expects; others convert by their own range.
#pragma once

#include <cstdint>
#include <vector>

struct AVFrame;
struct SwsContext;

namespace mmr::client::present {

class RgbConverter {
public:
    RgbConverter() = default;
    ~RgbConverter();
    RgbConverter(const RgbConverter&) = delete;
    RgbConverter& operator=(const RgbConverter&) = delete;

    // Rows of 3 × width bytes, top first. false when the picture's format has no conversion.
    bool Convert(const AVFrame& picture, bool studio_range, std::vector<uint8_t>* rgb);

private:
    SwsContext* sws_ = nullptr;
};

}  // namespace mmr::client::present
