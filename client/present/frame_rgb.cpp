/*
 * Converts a picture to packed RGB at unchanged size through libswscale: it settles the source
 * format and range, fetches a scaler context for them, then scales. The context is kept in the
 * object and reused between calls, so calls on one converter must not overlap.
 */
#include "client/present/frame_rgb.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace mmr::client::present {
namespace {

// The JPEG decoder's formats name their range; swscale wants the plain format and the
// range apart.
AVPixelFormat PlainFormat(AVPixelFormat f, bool* full_range) {
    switch (f) {
        case AV_PIX_FMT_YUVJ420P:
            *full_range = true;
            return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P:
            *full_range = true;
            return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P:
            *full_range = true;
            return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P:
            *full_range = true;
            return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P:
            *full_range = true;
            return AV_PIX_FMT_YUV411P;
        default:
            // The flag stays as the caller set it from the picture's own range mark.
            return f;
    }
}

}  // namespace

RgbConverter::~RgbConverter() {
    sws_freeContext(sws_);
}

bool RgbConverter::Convert(const AVFrame& picture, bool studio_range, std::vector<uint8_t>* rgb) {
    const int w = picture.width, h = picture.height;
    if (w <= 0 || h <= 0)
        return false;
    bool full = picture.color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat src = PlainFormat(static_cast<AVPixelFormat>(picture.format), &full);
    if (studio_range)
        full = false;
    // Returns the old context when size and format match; otherwise frees it and makes another.
    // The result must therefore replace sws_, even when null, or the destructor would free a dead
    // pointer.
    sws_ = sws_getCachedContext(sws_, w, h, src, w, h, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr,
                                nullptr, nullptr);
    if (sws_ == nullptr)
        return false;
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
    // Set on every call, because a reused context may carry the previous picture's range. The
    // output is full range; 1 << 16 is 1.0 in fixed point, so contrast and saturation stay
    // neutral.
    sws_setColorspaceDetails(sws_, coefficients, full ? 1 : 0, coefficients, 1, 0, 1 << 16,
                             1 << 16);
    rgb->resize(static_cast<size_t>(w) * h * 3);
    uint8_t* dst[4] = {rgb->data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {w * 3, 0, 0, 0};
    return sws_scale(sws_, picture.data, picture.linesize, 0, h, dst, dstStride) == h;
}

}  // namespace mmr::client::present
