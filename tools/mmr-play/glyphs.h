// A 5 x 7 bitmap font for the few characters the pictures label with (digits, a handful of
// letters and signs), drawn into 8-bit RGB buffers.
#pragma once

#include <cstdint>
#include <string_view>

namespace mmr::play {

struct Rgb {
    uint8_t r, g, b;
};

// An RGB24 picture the pictures code draws into.
struct Canvas {
    int width = 0, height = 0;
    uint8_t* data = nullptr;
    int stride = 0;  // bytes a row

    void Put(int x, int y, Rgb c) const {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return;
        uint8_t* p = data + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3;
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
    void Fill(int x, int y, int w, int h, Rgb c) const {
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i)
                Put(i, j, c);
    }
};

// Draws `text` with its top left at (x, y), each font pixel `scale` pixels wide; characters
// the font lacks are left blank. Returns the width drawn.
int DrawText(const Canvas& canvas, int x, int y, std::string_view text, Rgb colour, int scale = 1);

}  // namespace mmr::play
