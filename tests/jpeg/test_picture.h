// Synthetic YUY2 test pictures defined on the unit square, so that the same picture can be
// sampled at the source size and at the (scaled) frame size, and comparison of a decoded
// image against the picture with PSNR and the worst sample's place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct YCbCr {
    double y;
    double cb;
    double cr;
};

// Gradients and a checkerboard with sharp edges in luma, smooth and different gradients in
// Cb and Cr, and a marker in each corner (the outer 3% x 4%): 235 at top left and bottom
// right, 16 at the other two, far from the background's 60..180.
YCbCr TestPattern(double u, double v);

constexpr double kBrightMarker = 235;
constexpr double kDarkMarker = 16;

// The picture sampled at pixel centres as packed YUY2, width x height, top row first.
// Chroma is taken at the centre of each pixel pair.
std::vector<uint8_t> MakeYuy2(int width, int height);

// Uniform random bytes: no JPEG image of it fits 1.5 bytes per pixel.
std::vector<uint8_t> MakeNoise(int width, int height, uint32_t seed);

// A decoded image: 3 bytes per pixel, Y Cb Cr, top row first.
struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    int Sample(int component, int row, int column) const {
        return pixels[(size_t(row) * width + column) * 3 + component];
    }
};

struct Comparison {
    double psnr[3];        // per component, dB
    std::string worst[3];  // "component Y row R column C: expected E, decoded D"
};

// Compares every sample with the picture sampled at the image's own pixel centres.
Comparison CompareWithPattern(const DecodedImage& image);

// Mean of component 0 over the size x size block at a corner (0 top left, 1 top right,
// 2 bottom left, 3 bottom right).
double CornerMean(const DecodedImage& image, int corner, int size);
