// Pictures become RGB by their range: the renderer's JPEG frames carry studio-range values
// (16-235) that must be stretched to 0-255; other pictures keep their own range.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
}

#include "client/present/frame_rgb.h"

namespace mmr::client::present {
namespace {

// Converts flat grey frames with RgbConverter and checks the grey level that comes out, for frames
// whose luma is to be stretched and frames whose luma is to be kept. Flat builds each frame, and a
// unique_ptr with FrameDeleter frees it.
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

std::unique_ptr<AVFrame, FrameDeleter> Flat(AVPixelFormat format, uint8_t y) {
    std::unique_ptr<AVFrame, FrameDeleter> f(av_frame_alloc());
    f->format = format;
    f->width = 32;
    f->height = 16;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    for (int plane = 0; plane < 3; ++plane) {
        // Chroma planes are half as wide and half as high in 4:2:0, here 8 rows of 16 bytes; 128
        // there means no colour.
        const int rows = plane == 0 ? 16 : 8;
        // Rows are filled one at a time because linesize may exceed the visible width.
        for (int r = 0; r < rows; ++r)
            std::memset(f->data[plane] + r * f->linesize[plane], plane == 0 ? y : 128,
                        plane == 0 ? 32 : 16);
    }
    return f;
}

TEST(RgbConverter, StudioRangeIsExpandedAndFullRangeKept) {
    struct Case {
        const char* name;
        AVPixelFormat format;
        bool studio;
        uint8_t y;
        int expected;  // grey level
    };
    // Stretching maps y to (y - 16) * 255 / 219: 126 gives 110 * 255 / 219, about 128.
    const Case cases[] = {
        {"JPEG frame, studio white", AV_PIX_FMT_YUVJ420P, true, 235, 255},
        {"JPEG frame, studio black", AV_PIX_FMT_YUVJ420P, true, 16, 0},
        {"JPEG frame, studio mid", AV_PIX_FMT_YUVJ420P, true, 126, 128},
        {"full-range JPEG kept", AV_PIX_FMT_YUVJ420P, false, 235, 235},
        {"video, limited range", AV_PIX_FMT_YUV420P, false, 235, 255},
    };
    RgbConverter converter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = Flat(c.format, c.y);
        std::vector<uint8_t> rgb;
        ASSERT_TRUE(converter.Convert(*f, c.studio, &rgb));
        ASSERT_EQ(rgb.size(), 32u * 16 * 3);
        for (size_t i : {size_t{0}, rgb.size() / 2, rgb.size() - 1})
            EXPECT_NEAR(rgb[i], c.expected, 2) << "byte " << i;
    }
}

}  // namespace
}  // namespace mmr::client::present
