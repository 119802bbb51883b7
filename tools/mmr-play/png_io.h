// RGB pictures in memory, and PNG files written and read with libavcodec's PNG codec (PPM
// read too: the client saves JPEG frames that way when it does not decode with libavcodec).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/mmr-play/glyphs.h"

namespace mmr::play {

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // RGB24, top row first, no padding

    Picture() = default;
    Picture(int w, int h, Rgb fill = {0, 0, 0});
    bool empty() const { return width == 0 || height == 0; }
    Canvas canvas() { return Canvas{width, height, rgb.data(), width * 3}; }
    const uint8_t* At(int x, int y) const {
        return rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
    }
    // Copies `src` with its top left at (x, y), clipped.
    void Paste(const Picture& src, int x, int y);
    // The part at (x, y) of w x h.
    Picture Crop(int x, int y, int w, int h) const;
    // Scaled to w x h (area averaging).
    Picture Scaled(int w, int h) const;
};

bool WritePng(const Picture& picture, const std::string& path, std::string* error);
// A PNG (any pixel format libavcodec decodes) or a binary PPM (P6, 8 bits).
bool ReadPicture(const std::string& path, Picture* out, std::string* error);

// Peak signal-to-noise ratio of two pictures of one size over all three channels; 99 for
// identical ones, -1 when the sizes differ.
double Psnr(const Picture& a, const Picture& b);

}  // namespace mmr::play
