/*
 * Turns decoded audio frames into interleaved 16-bit samples. The entry point checks the format by
 * its packed form, finds each channel's value in its own plane or in the one shared buffer, and
 * has a helper narrow it to 16 bits. Nothing is kept between calls, so a caller can convert a
 * frame in pieces by moving the first index.
 */
#include "platform/host/media/pcm_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace mmr::media {
namespace {

int16_t FromFloat(double v) {
    if (!(v == v))
        return 0;  // NaN
    // Clamping first keeps overdriven sound from wrapping: 1.5 gives 32767, and -1.0 gives -32767.
    return static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
}

int16_t Sample(const uint8_t* p, AVSampleFormat fmt) {
    switch (fmt) {
        case AV_SAMPLE_FMT_U8:
            // Unsigned 8-bit silence is 128: 128 gives 0, 255 gives 32512 and 0 gives -32768.
            return static_cast<int16_t>((static_cast<int>(*p) - 128) << 8);
        case AV_SAMPLE_FMT_S16: {
            int16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        case AV_SAMPLE_FMT_S32: {
            int32_t v;
            std::memcpy(&v, p, 4);
            return static_cast<int16_t>(v >> 16);
        }
        case AV_SAMPLE_FMT_FLT: {
            float v;
            std::memcpy(&v, p, 4);
            return FromFloat(v);
        }
        case AV_SAMPLE_FMT_DBL: {
            double v;
            std::memcpy(&v, p, 8);
            return FromFloat(v);
        }
        default:
            return 0;
    }
}

}  // namespace

bool ToS16Interleaved(const AVFrame& frame, int first, int count, int16_t* out) {
    const auto fmt = static_cast<AVSampleFormat>(frame.format);
    const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
    if (packed != AV_SAMPLE_FMT_U8 && packed != AV_SAMPLE_FMT_S16 && packed != AV_SAMPLE_FMT_S32 &&
        packed != AV_SAMPLE_FMT_FLT && packed != AV_SAMPLE_FMT_DBL)
        return false;
    const int channels = frame.ch_layout.nb_channels;
    const int bps = av_get_bytes_per_sample(packed);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    // Cuts a range that runs past the frame: 1000 samples with first 900 and count 200 yield 100.
    const int last = std::min(frame.nb_samples, first + count);
    for (int i = first; i < last; ++i) {
        for (int c = 0; c < channels; ++c) {
            const uint8_t* p =
                planar ? frame.extended_data[c] + static_cast<ptrdiff_t>(i) * bps
                       : frame.extended_data[0] + (static_cast<ptrdiff_t>(i) * channels + c) * bps;
            *out++ = Sample(p, packed);
        }
    }
    return true;
}

}  // namespace mmr::media
