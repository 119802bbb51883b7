// The sizes the video pin records for a YUY2 type, and the pixel work under them: the scaler
// and the conversion into row bands.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "renderer/jpeg/frame_geometry.h"
#include "renderer/jpeg/yuy2_row_band.h"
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

// Same widths take the vertical pass alone (vector code with a scalar tail): every byte is the
// rounded blend of the two source rows its row tap names, in place, whatever its neighbours.
// 257 rows to 256 step the lower weight through every value from 0 to 255 (128 included),
// and the bytes, half of them 0 or 255, give the largest differences both ways.
TEST(Yuy2Scaler, VerticalOnlyPassBlendsEveryByteOfItsTwoRows) {
    std::mt19937 random(5);
    struct Case {
        LONG width, height, frameHeight;
    };
    for (const Case c : {Case{1920, 1080, 1072}, Case{50, 1080, 1072}, Case{64, 257, 256}}) {
        const LONG width = c.width, height = c.height, frameHeight = c.frameHeight;
        std::vector<BYTE> frame(2 * size_t(width) * height);
        for (auto& byte : frame) {
            const uint32_t pick = random();
            byte = pick % 4 == 0 ? 0 : pick % 4 == 1 ? 255 : BYTE(pick >> 8);
        }
        MmrYuy2Scaler scaler(MmrJpegDefaultAllocator());
        ASSERT_TRUE(scaler.Configure(width, height, width, frameHeight));
        std::vector<BYTE> out(2 * size_t(width) * frameHeight);
        scaler.Scale(frame.data(), out.data());
        const size_t stride = 2 * size_t(width);
        for (LONG y = 0; y < frameHeight; ++y) {
            const auto tap = MmrYuy2Scaler::MapSample(y, frameHeight, height);
            for (size_t i = 0; i < stride; ++i) {
                const unsigned expected = (frame[tap.offset0 * stride + i] * tap.weight0 +
                                           frame[tap.offset1 * stride + i] * tap.weight1 + 128) >>
                                          8;
                ASSERT_EQ(unsigned(out[y * stride + i]), expected)
                    << "width " << width << " row " << y << " byte " << i;
            }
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

// The band conversion copies Y as it stands and gives each Cb and Cr sample the rounded mean
// of the two rows it covers; widths that are not whole vector steps take the tail loop.
TEST(Yuy2RowBand, CopiesLumaAndAveragesChromaOverRowPairs) {
    std::mt19937 random(3);
    for (LONG width : {16L, 48L, 50L, 1920L}) {
        const size_t stride = 2 * size_t(width) + 6;  // rows need not be packed
        std::vector<BYTE> src(stride * MMR_JPEG_BAND_ROWS);
        for (auto& byte : src)
            byte = BYTE(random());
        std::vector<BYTE> band(MmrJpegRowBandBytes(width) + 1, 0xEE);
        BYTE* yRows[MMR_JPEG_BAND_ROWS];
        BYTE* cbRows[MMR_JPEG_BAND_ROWS / 2];
        BYTE* crRows[MMR_JPEG_BAND_ROWS / 2];
        for (int r = 0; r < MMR_JPEG_BAND_ROWS; ++r)
            yRows[r] = band.data() + r * width;
        for (int r = 0; r < MMR_JPEG_BAND_ROWS / 2; ++r) {
            cbRows[r] = band.data() + MMR_JPEG_BAND_ROWS * width + r * (width / 2);
            crRows[r] = cbRows[r] + MMR_JPEG_BAND_ROWS / 2 * (width / 2);
        }
        MmrYuy2ToRowBand(src.data(), stride, width, yRows, cbRows, crRows);
        for (int row = 0; row < MMR_JPEG_BAND_ROWS; ++row) {
            for (LONG x = 0; x < width; ++x) {
                ASSERT_EQ(yRows[row][x], src[row * stride + 2 * x])
                    << "width " << width << " Y row " << row << " column " << x;
            }
        }
        for (int row = 0; row < MMR_JPEG_BAND_ROWS / 2; ++row) {
            const BYTE* top = src.data() + 2 * row * stride;
            for (LONG c = 0; c < width / 2; ++c) {
                ASSERT_EQ(cbRows[row][c], (top[4 * c + 1] + top[stride + 4 * c + 1] + 1) / 2)
                    << "width " << width << " Cb row " << row << " column " << c;
                ASSERT_EQ(crRows[row][c], (top[4 * c + 3] + top[stride + 4 * c + 3] + 1) / 2)
                    << "width " << width << " Cr row " << row << " column " << c;
            }
        }
        EXPECT_EQ(band.back(), 0xEE) << "nothing written past the band";
    }
}

}  // namespace
