// The host decoder's own yuv420p -> YUY2 packing gives the bytes libswscale gives, at every
// width the vector loop and its tail meet, with padded source rows; and it declines what it
// does not take, so that libswscale converts those.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/host/media/yuy2_pack.h"

namespace {

using mmr::media::PackYuv420pToYuy2;

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

Frame RandomFrame(int width, int height, AVPixelFormat format, uint32_t seed) {
    Frame f(av_frame_alloc());
    f->width = width;
    f->height = height;
    f->format = format;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 64), 0);
    std::mt19937 random(seed);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    for (int plane = 0; plane < 4 && f->data[plane] != nullptr; ++plane) {
        const int rows = plane == 0 ? height : AV_CEIL_RSHIFT(height, d->log2_chroma_h);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < f->linesize[plane]; ++x)
                f->data[plane][y * f->linesize[plane] + x] = static_cast<uint8_t>(random());
    }
    return f;
}

std::vector<uint8_t> WithSwscale(const AVFrame& f, int stride) {
    std::vector<uint8_t> out(size_t(stride) * f.height + 256, 0xA5);
    SwsContext* sws = sws_getContext(f.width, f.height, AVPixelFormat(f.format), f.width, f.height,
                                     AV_PIX_FMT_YUYV422, SWS_POINT, nullptr, nullptr, nullptr);
    uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {stride, 0, 0, 0};
    sws_scale(sws, f.data, f.linesize, 0, f.height, dst, dstStride);
    sws_freeContext(sws);
    return out;
}

TEST(Yuy2Pack, GivesLibswscalesBytesAndStoresNothingPastARow) {
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no AVX2 here: the decoder uses libswscale throughout";
    struct Size {
        int width, height;
    };
    // Below one vector, one vector, a vector and a tail, odd heights (the last chroma row
    // serves one luma row), and the size the JPEG path plays most.
    const Size sizes[] = {{2, 1}, {30, 3}, {32, 2}, {34, 5}, {66, 7}, {318, 241}, {1920, 1080}};
    for (const Size s : sizes) {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
        const Frame f = RandomFrame(s.width, s.height, AV_PIX_FMT_YUV420P, uint32_t(s.width));
        const int stride = 2 * s.width + 8;  // a gap after each row, which must stay untouched
        const std::vector<uint8_t> expected = WithSwscale(*f, stride);
        std::vector<uint8_t> packed(expected.size(), 0xA5);
        ASSERT_TRUE(PackYuv420pToYuy2(*f, packed.data(), stride));
        for (int y = 0; y < s.height; ++y) {
            const uint8_t* want = expected.data() + size_t(y) * stride;
            const uint8_t* got = packed.data() + size_t(y) * stride;
            ASSERT_EQ(std::memcmp(want, got, size_t(2) * s.width), 0) << "row " << y;
            for (int gap = 2 * s.width; gap < stride; ++gap)
                ASSERT_EQ(got[gap], 0xA5) << "row " << y << " byte " << gap;
        }
    }
}

TEST(Yuy2Pack, DeclinesWhatItDoesNotTake) {
    struct Case {
        int width, height;
        AVPixelFormat format;
    };
    const Case cases[] = {{33, 4, AV_PIX_FMT_YUV420P},   // odd width: YUY2 pairs pixels
                          {32, 4, AV_PIX_FMT_YUVJ420P},  // full range: libswscale's business
                          {32, 4, AV_PIX_FMT_YUV422P},
                          {32, 4, AV_PIX_FMT_NV12}};
    for (const Case c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " wide, format " << int(c.format));
        const Frame f = RandomFrame(c.width, c.height, c.format, 7);
        std::vector<uint8_t> out(size_t(2) * c.width * c.height, 0xA5);
        EXPECT_FALSE(PackYuv420pToYuy2(*f, out.data(), 2 * c.width));
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xA5));
    }
}

}  // namespace
