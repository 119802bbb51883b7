// The sizes the video pin records for a YUY2 type, and the scaler underneath them.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "renderer/jpeg/frame_geometry.h"
#include "renderer/jpeg/yuy2_scaler.h"

namespace {

TEST(JpegFrameGeometry, RoundsDownToWholeMacroblocksAndTakesAbsoluteHeight) {
    struct Case {
        LONG biWidth, biHeight;
        MmrJpegFrameGeometry expected;
    };
    const Case cases[] = {
        {320, 240, {320, 240, 320, 240}},
        {330, 250, {330, 250, 320, 240}},
        {640, -480, {640, 480, 640, 480}},
        {352, 289, {352, 289, 352, 288}},
        {1920, 1080, {1920, 1080, 1920, 1072}},
        {15, 16, {15, 16, 0, 16}},  // below 16: no image can be sent
        {16, -15, {16, 15, 16, 0}},
        {0, 0, {0, 0, 0, 0}},
        {-320, 240, {0, 0, 0, 0}},
        {320, std::numeric_limits<LONG>::min(), {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const MmrJpegFrameGeometry g = MmrJpegGeometryFor(c.biWidth, c.biHeight);
        EXPECT_EQ(g.sourceWidth, c.expected.sourceWidth) << c.biWidth << "x" << c.biHeight;
        EXPECT_EQ(g.sourceHeight, c.expected.sourceHeight) << c.biWidth << "x" << c.biHeight;
        EXPECT_EQ(g.frameWidth, c.expected.frameWidth) << c.biWidth << "x" << c.biHeight;
        EXPECT_EQ(g.frameHeight, c.expected.frameHeight) << c.biWidth << "x" << c.biHeight;
    }
}

// Weights that do not sum to one, a rounding bias or Cb and Cr taken from each other's
// samples all show on a flat frame, which must scale to exactly itself.
TEST(Yuy2Scaler, FlatFrameScalesToExactlyItself) {
    struct Case {
        LONG width, height, frameWidth, frameHeight;
    };
    for (const Case& c : {Case{330, 250, 320, 240}, Case{333, 17, 320, 16},
                          Case{1920, 1080, 1920, 1072}, Case{31, 31, 16, 16}}) {
        // Y0 U Y1 V per pixel pair; an odd width ends each row with Y and U.
        const BYTE pattern[4] = {201, 37, 201, 250};
        std::vector<BYTE> frame(2 * size_t(c.width) * c.height);
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = pattern[(i % (2 * size_t(c.width))) % 4];
        MmrYuy2Scaler scaler(MmrJpegDefaultAllocator());
        ASSERT_TRUE(scaler.Configure(c.width, c.height, c.frameWidth, c.frameHeight));
        std::vector<BYTE> out(2 * size_t(c.frameWidth) * c.frameHeight);
        scaler.Scale(frame.data(), out.data());
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(int(out[i]), int(pattern[i % 4]))
                << c.width << "x" << c.height << " byte " << i << " of row "
                << i / (2 * c.frameWidth);
        }
    }
}

// Sample centres line up: the first and last destination samples sit on the first and last
// source samples' side, so nothing at the edges is cut away.
TEST(Yuy2Scaler, EdgeSamplesMapOntoTheSourceEdges) {
    for (uint32_t n : {16u, 160u, 1072u}) {
        for (uint32_t m : {17u, 165u, 1080u, 2000u}) {
            const auto first = MmrYuy2Scaler::MapSample(0, n, m);
            const auto last = MmrYuy2Scaler::MapSample(n - 1, n, m);
            EXPECT_LE(first.offset0, (m / n) / 2) << n << " of " << m;
            EXPECT_GE(last.offset1, m - 1 - (m / n) / 2) << n << " of " << m;
            EXPECT_LT(last.offset1, m);
            EXPECT_EQ(first.weight0 + first.weight1, 256u);
        }
    }
}

}  // namespace
