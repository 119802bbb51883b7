/*
 * Opens a libavcodec decoder from a parsed MediaFormat, and hashes decoded frames. OpenDecoder
 * finds the codec, fills a new context with the stream's parameters and setup bytes, and opens it
 * last; on failure it returns null with the reason in error. FrameHash works independently and
 * runs picture rows or sound samples through one running hash, so that frames can be compared by a
 * single number.
 */
#include "platform/host/media/decoder_open.h"

#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace mmr::media {
namespace {

// Takes the hash so far and returns the next one, so separate pieces can be chained. The
// multiplication wraps at 64 bits, which is well defined for unsigned values.
uint64_t Fnv(uint64_t h, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

CodecContextPtr OpenDecoder(const MediaFormat& format, std::string* error) {
    const AVCodec* codec = avcodec_find_decoder(format.codec);
    if (codec == nullptr) {
        *error = std::string("no decoder for ") + avcodec_get_name(format.codec);
        return nullptr;
    }
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) {
        *error = "out of memory";
        return nullptr;
    }
    // A single thread avoids frame threading, which would delay output by further frames.
    ctx->thread_count = 1;
    // Pictures larger than any format we take are refused by the decoder, whatever the
    // bitstream says.
    ctx->max_pixels = static_cast<int64_t>(kMaxDecodedPixels);
    ctx->pkt_timebase = kReferenceTimeBase;
    ctx->codec_tag = format.fourcc;
    // Some codecs do not carry these values in their bitstream, so they have to be in place before
    // avcodec_open2.
    if (format.video) {
        ctx->width = format.width;
        ctx->height = format.height;
    } else {
        av_channel_layout_default(&ctx->ch_layout, format.channels);
        ctx->sample_rate = format.sampleRate;
        ctx->block_align = format.blockAlign;
        ctx->bits_per_coded_sample = format.bitsPerSample;
        ctx->bit_rate = format.bitRate;
    }
    if (!format.codecData.empty()) {
        // libavcodec frees this block with the context, so it must come from the av_malloc family.
        // The zeroed padding is for readers that run past the end.
        ctx->extradata = static_cast<uint8_t*>(
            av_mallocz(format.codecData.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (ctx->extradata == nullptr) {
            *error = "out of memory";
            return nullptr;
        }
        std::memcpy(ctx->extradata, format.codecData.data(), format.codecData.size());
        ctx->extradata_size = static_cast<int>(format.codecData.size());
    }
    const int err = avcodec_open2(ctx.get(), codec, nullptr);
    if (err < 0) {
        *error = std::string("cannot open the ") + codec->name + " decoder: " + AvErrorText(err);
        return nullptr;
    }
    return ctx;
}

// Returns 0 for a frame whose format cannot be hashed.
uint64_t FrameHash(const AVFrame& frame, bool video) {
    uint64_t h = 14695981039346656037ull;
    if (video) {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
        if (d == nullptr)
            return 0;
        for (int plane = 0; plane < 4 && frame.data[plane] != nullptr; ++plane) {
            const bool chroma = plane == 1 || plane == 2;
            // Rounds up, so a 4:2:0 picture of height 5 has 3 chroma rows.
            const int rows = chroma ? AV_CEIL_RSHIFT(frame.height, d->log2_chroma_h) : frame.height;
            const int bytes =
                av_image_get_linesize(static_cast<AVPixelFormat>(frame.format), frame.width, plane);
            if (bytes <= 0)
                continue;
            // Goes row by row over the visible bytes only; the padding up to linesize has no
            // defined content and would make equal pictures differ.
            for (int y = 0; y < rows; ++y)
                h = Fnv(h, frame.data[plane] + static_cast<ptrdiff_t>(y) * frame.linesize[plane],
                        static_cast<size_t>(bytes));
        }
        return h;
    }
    const int bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame.format));
    const int channels = frame.ch_layout.nb_channels;
    if (bps <= 0 || channels <= 0)
        return 0;
    // Planar sound has one buffer per channel, hashed in turn. The same stereo sound stored
    // interleaved is hashed in another byte order, so compare only frames of the same sample
    // format.
    if (av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format))) {
        for (int c = 0; c < channels && c < AV_NUM_DATA_POINTERS; ++c)
            h = Fnv(h, frame.extended_data[c], static_cast<size_t>(frame.nb_samples) * bps);
    } else {
        h = Fnv(h, frame.extended_data[0], static_cast<size_t>(frame.nb_samples) * bps * channels);
    }
    return h;
}

}  // namespace mmr::media
