/*
 * Generates the test pictures and measures how well a decoded image matches them. TestPattern is a
 * pure function of position on the unit square; MakeYuy2 samples it to build encoder input, and
 * CompareWithPattern samples it again at the decoded size, so scaled images need no stored
 * reference. CornerMean checks the corner markers separately.
 */
#include "tests/jpeg/test_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace {

uint8_t Clamp(double value) {
    return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

const char* const kComponentNames[3] = {"Y", "Cb", "Cr"};

}  // namespace

YCbCr TestPattern(double u, double v) {
    const bool left = u < 0.03;
    const bool right = u > 0.97;
    const bool top = v < 0.04;
    const bool bottom = v > 0.96;
    double y = 60 + 50 * u + 30 * v;
    // Cells of an 8 x 6 checkerboard; those with an odd index sum are raised by 40, which puts the
    // background's upper limit at 60 + 50 + 30 + 40 = 180.
    if ((int(u * 8) + int(v * 6)) % 2 == 1)
        y += 40;
    if ((left || right) && (top || bottom))
        y = (left == top) ? kBrightMarker : kDarkMarker;
    const double cb = 128 + 70 * std::sin(3.0 * u + 0.5);
    const double cr = 128 + 60 * std::cos(2.5 * v + 0.3) * (0.6 + 0.4 * u);
    return {y, cb, cr};
}

std::vector<uint8_t> MakeYuy2(int width, int height) {
    std::vector<uint8_t> frame(2 * size_t(width) * height);
    for (int row = 0; row < height; ++row) {
        const double v = (row + 0.5) / height;
        uint8_t* out = frame.data() + 2 * size_t(width) * row;
        for (int x = 0; x < width; ++x) {
            out[2 * x] = Clamp(TestPattern((x + 0.5) / width, v).y);
            // Both pixels of a pair share one chroma position: x = 4 and x = 5 both use 5 / width,
            // the border between them. With an odd width the last pixel has only a Cb byte.
            const int pair = x - x % 2;
            const YCbCr chroma = TestPattern((pair + 1.0) / width, v);
            out[2 * x + 1] = Clamp(x % 2 == 0 ? chroma.cb : chroma.cr);
        }
    }
    return frame;
}

// The same seed gives the same bytes, so a failure can be repeated.
std::vector<uint8_t> MakeNoise(int width, int height, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> frame(2 * size_t(width) * height);
    for (auto& byte : frame)
        byte = static_cast<uint8_t>(random());
    return frame;
}

Comparison CompareWithPattern(const DecodedImage& image) {
    Comparison result{};
    for (int c = 0; c < 3; ++c) {
        double squares = 0;
        // Starts below zero so that even a perfect match records a sample; on ties the first one
        // found stays.
        int worstError = -1;
        for (int row = 0; row < image.height; ++row) {
            const double v = (row + 0.5) / image.height;
            for (int column = 0; column < image.width; ++column) {
                const YCbCr want = TestPattern((column + 0.5) / image.width, v);
                const int expected = Clamp(c == 0 ? want.y : c == 1 ? want.cb : want.cr);
                const int decoded = image.Sample(c, row, column);
                const int error = std::abs(decoded - expected);
                squares += double(error) * error;
                if (error > worstError) {
                    worstError = error;
                    char text[128];
                    std::snprintf(text, sizeof text,
                                  "component %s row %d column %d: expected %d, decoded %d",
                                  kComponentNames[c], row, column, expected, decoded);
                    result.worst[c] = text;
                }
            }
        }
        const double mse = squares / (double(image.width) * image.height);
        // 99 stands for an exact match, where the division would be by zero. For scale, a mean
        // squared error of about 65 gives 30 dB.
        result.psnr[c] = mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    }
    return result;
}

// size must be positive and no larger than either dimension, or the indices leave the image.
// Corner 3 of 320 x 240 with size 4 covers rows 236 to 239 and columns 316 to 319.
double CornerMean(const DecodedImage& image, int corner, int size) {
    const int row0 = corner < 2 ? 0 : image.height - size;
    const int column0 = corner % 2 == 0 ? 0 : image.width - size;
    double sum = 0;
    for (int row = row0; row < row0 + size; ++row)
        for (int column = column0; column < column0 + size; ++column)
            sum += image.Sample(0, row, column);
    return sum / (size * size);
}
