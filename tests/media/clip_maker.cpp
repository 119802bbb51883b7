/*
 * Encodes synthetic pictures and a sine tone and muxes them into a file. MakeClip opens an encoder
 * for each named stream, writes the header, then repeatedly fills a frame for the stream that is
 * furthest behind and passes it to Drain, which moves the finished packets into the muxer. Each
 * stream's position in its own time base drives the content, the timestamps and the choice of the
 * next stream. Encoders must be open before the header is written, and flushed before the trailer.
 */
#include "tests/media/clip_maker.h"

#include <cmath>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "platform/host/media/ffmpeg_ptr.h"

namespace mmr::test {
namespace {

using mmr::media::AvErrorText;
using mmr::media::CodecContextPtr;
using mmr::media::FramePtr;
using mmr::media::PacketPtr;

// One encoder with its place in the clip. The AVStream belongs to the format context and is not
// freed here. The single frame is refilled for every picture or block of sound.
struct OutStream {
    AVStream* stream = nullptr;
    CodecContextPtr codec;
    FramePtr frame;
    int64_t next = 0;  // next frame index (video) or sample (audio)
    bool video = false;
    // Set when the encoder is flushed; from then on the stream is passed over, and the clip is
    // complete once it holds for all of them.
    bool done = false;
};

// Returns false in every case, so callers can report and leave in one statement. With err 0 only
// the text is stored, without a libav explanation.
bool Fail(std::string* error, const std::string& what, int err = 0) {
    *error = what + (err != 0 ? ": " + AvErrorText(err) : "");
    return false;
}

bool OpenVideo(AVFormatContext* fmt, const std::string& name, const ClipSpec& spec, OutStream* s,
               std::string* error) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (codec == nullptr)
        return Fail(error, "no encoder " + name);
    s->video = true;
    s->stream = avformat_new_stream(fmt, nullptr);
    s->codec.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = s->codec.get();
    c->width = spec.width;
    c->height = spec.height;
    // One tick per picture, so the frame index serves as its timestamp: picture 12 at 25 a second
    // is at 0.48 s.
    c->time_base = AVRational{1, spec.fps};
    c->framerate = AVRational{spec.fps, 1};
    c->gop_size = 10;
    // Without B-frames packets leave the encoder in display order, so decode order and time order
    // agree.
    c->max_b_frames = 0;
    c->bit_rate = 300000;
    c->thread_count = 1;
    // The first format the encoder lists is one it accepts. FillPicture has to cope with whatever
    // this picks, packed formats included.
    c->pix_fmt = codec->pix_fmts != nullptr ? codec->pix_fmts[0] : AV_PIX_FMT_YUV420P;
    if (name == "libx264") {
        // Private options take effect only if set before avcodec_open2. The zerolatency tuning
        // turns off lookahead, so packets come out without a backlog of pictures.
        av_opt_set(c->priv_data, "preset", "ultrafast", 0);
        av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    }
    // Containers such as mp4 keep the codec headers once, outside the packets. The flag makes the
    // encoder put them in extradata and has to be set before it is opened.
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int err = avcodec_open2(c, codec, nullptr);
    if (err < 0)
        return Fail(error, "cannot open " + name, err);
    // Copied only after opening, because the encoder fills in its extradata then.
    avcodec_parameters_from_context(s->stream->codecpar, c);
    // Only a wish: writing the header may replace it with the muxer's own time base, which is why
    // Drain rescales.
    s->stream->time_base = c->time_base;
    s->frame.reset(av_frame_alloc());
    s->frame->format = c->pix_fmt;
    s->frame->width = c->width;
    s->frame->height = c->height;
    return av_frame_get_buffer(s->frame.get(), 0) >= 0 || Fail(error, "no frame buffer");
}

bool OpenAudio(AVFormatContext* fmt, const std::string& name, const ClipSpec& spec, OutStream* s,
               std::string* error) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (codec == nullptr)
        return Fail(error, "no encoder " + name);
    s->stream = avformat_new_stream(fmt, nullptr);
    s->codec.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = s->codec.get();
    c->sample_fmt = codec->sample_fmts != nullptr ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    c->sample_rate = spec.sampleRate;
    av_channel_layout_default(&c->ch_layout, spec.channels);
    c->bit_rate = 64000;
    c->time_base = AVRational{1, spec.sampleRate};
    c->thread_count = 1;
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int err = avcodec_open2(c, codec, nullptr);
    if (err < 0)
        return Fail(error, "cannot open " + name, err);
    avcodec_parameters_from_context(s->stream->codecpar, c);
    s->stream->time_base = c->time_base;
    s->frame.reset(av_frame_alloc());
    s->frame->format = c->sample_fmt;
    s->frame->sample_rate = c->sample_rate;
    av_channel_layout_copy(&s->frame->ch_layout, &c->ch_layout);
    // Encoders with a fixed block size must get exactly that many samples. PCM-like ones report 0
    // and take any number, so 1024 is used.
    s->frame->nb_samples = c->frame_size > 0 ? c->frame_size : 1024;
    return av_frame_get_buffer(s->frame.get(), 0) >= 0 || Fail(error, "no frame buffer");
}

// 0 up to 191 and back down, without a step: smooth for every codec.
int Triangle(int v) {
    v %= 384;
    // Both 191 and 192 give 191, and both 383 and 384 give 0, so neighbouring values never differ
    // by more than 1, even where the period wraps.
    return v < 192 ? v : 383 - v;
}

void FillPicture(AVFrame* f, int64_t index) {
    // The encoder may still hold a reference to the previous picture's buffer. This gives the
    // frame a buffer of its own in that case, so that refilling it does not change a picture not
    // yet encoded.
    av_frame_make_writable(f);
    const int shift = static_cast<int>(index * 3);
    if (av_pix_fmt_count_planes(static_cast<AVPixelFormat>(f->format)) < 3) {
        // A packed format (the odd extra stream): any moving bytes do.
        for (int y = 0; y < f->height; ++y)
            for (int x = 0; x < f->linesize[0]; ++x)
                f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(x + y + shift);
        return;
    }
    for (int y = 0; y < f->height; ++y)
        for (int x = 0; x < f->width; ++x)
            f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(32 + Triangle(x + y + shift));
    // Chroma near grey, so that no converted colour clips and the luma can be read back.
    for (int y = 0; y < f->height / 2; ++y)
        for (int x = 0; x < f->width / 2; ++x) {
            // Stays within 124 to 131. The loops cover half the width and height, as 4:2:0 chroma
            // planes do.
            f->data[1][y * f->linesize[1] + x] = static_cast<uint8_t>(124 + (y + index) % 8);
            f->data[2][y * f->linesize[2] + x] = static_cast<uint8_t>(124 + (x + index) % 8);
        }
}

// Takes the number of the first sample from the start of the clip, so the 440 Hz sine runs on
// across blocks without a jump in phase.
void FillSound(AVFrame* f, int64_t first) {
    av_frame_make_writable(f);
    const int channels = f->ch_layout.nb_channels;
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    for (int i = 0; i < f->nb_samples; ++i) {
        const double v =
            0.4 * std::sin(2 * M_PI * 440.0 * static_cast<double>(first + i) / f->sample_rate);
        for (int c = 0; c < channels; ++c) {
            // Planar formats keep each channel in its own plane, packed ones interleave them in
            // plane 0. For stereo, sample 5 of channel 1 is entry 5 of plane 1 or entry 11 of
            // plane 0.
            const int at = planar ? i : i * channels + c;
            uint8_t* plane = f->extended_data[planar ? c : 0];
            switch (av_get_packed_sample_fmt(fmt)) {
                case AV_SAMPLE_FMT_S16:
                    reinterpret_cast<int16_t*>(plane)[at] = static_cast<int16_t>(v * 32767);
                    break;
                case AV_SAMPLE_FMT_S32:
                    reinterpret_cast<int32_t*>(plane)[at] = static_cast<int32_t>(v * 2147483647.0);
                    break;
                case AV_SAMPLE_FMT_FLT:
                    reinterpret_cast<float*>(plane)[at] = static_cast<float>(v);
                    break;
                default:
                    break;
            }
        }
    }
}

// Gives the encoder one frame and writes out every packet it has ready. A null frame starts the
// flush. EAGAIN means it wants more input and EOF that the flush is complete, so both are success.
bool Drain(AVFormatContext* fmt, OutStream* s, AVFrame* frame, std::string* error) {
    int err = avcodec_send_frame(s->codec.get(), frame);
    if (err < 0)
        return Fail(error, "encoder refused a frame", err);
    PacketPtr pkt(av_packet_alloc());
    for (;;) {
        err = avcodec_receive_packet(s->codec.get(), pkt.get());
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return true;
        if (err < 0)
            return Fail(error, "encoder failed", err);
        // For mpegts, whose time base is 1/90000, picture 1 at 25 a second goes from timestamp 1
        // to 3600.
        av_packet_rescale_ts(pkt.get(), s->codec->time_base, s->stream->time_base);
        pkt->stream_index = s->stream->index;
        // Takes over the packet's data and leaves pkt blank, so it can be used again at once.
        err = av_interleaved_write_frame(fmt, pkt.get());
        if (err < 0)
            return Fail(error, "muxer failed", err);
    }
}

}  // namespace

bool MakeClip(const ClipSpec& spec, const std::string& path, std::string* error) {
    AVFormatContext* raw = nullptr;
    int err = avformat_alloc_output_context2(&raw, nullptr, spec.container.c_str(), path.c_str());
    if (err < 0 || raw == nullptr)
        return Fail(error, "no muxer " + spec.container, err);
    // Covers every early return: the output file is closed if it was opened, then the context and
    // its streams are freed.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> fmt(raw, [](AVFormatContext* f) {
        if (f->pb != nullptr)
            avio_closep(&f->pb);
        avformat_free_context(f);
    });
    std::vector<std::unique_ptr<OutStream>> streams;
    // An empty name adds nothing and counts as success, which is how a clip goes without sound or
    // picture.
    auto add = [&](const std::string& name, bool video) {
        if (name.empty())
            return true;
        streams.push_back(std::make_unique<OutStream>());
        return video ? OpenVideo(fmt.get(), name, spec, streams.back().get(), error)
                     : OpenAudio(fmt.get(), name, spec, streams.back().get(), error);
    };
    if (!add(spec.video, true) || !add(spec.audio, false) || !add(spec.extraVideo, true))
        return false;
    err = avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (err < 0)
        return Fail(error, "cannot write " + path, err);
    err = avformat_write_header(fmt.get(), nullptr);
    if (err < 0)
        return Fail(error, "muxer refused the header", err);

    const int64_t frames = static_cast<int64_t>(spec.fps) * spec.seconds;
    const int64_t samples = static_cast<int64_t>(spec.sampleRate) * spec.seconds;
    // Interleaved by time: always the stream that is furthest behind.
    for (;;) {
        OutStream* next = nullptr;
        double earliest = 1e30;
        for (auto& s : streams) {
            if (s->done)
                continue;
            const double t = s->video ? static_cast<double>(s->next) / spec.fps
                                      : static_cast<double>(s->next) / spec.sampleRate;
            // Strictly less, so a tie goes to the stream added first. At the start picture 0 goes
            // out, then video stands at 0.04 s (25 a second) and sound at 0 is next.
            if (t < earliest) {
                earliest = t;
                next = s.get();
            }
        }
        if (next == nullptr)
            break;
        if (next->video) {
            if (next->next >= frames) {
                next->done = true;
                if (!Drain(fmt.get(), next, nullptr, error))
                    return false;
                continue;
            }
            FillPicture(next->frame.get(), next->next);
            next->frame->pts = next->next++;
        } else {
            // Blocks are always full, so sound may run past the end: 22050 samples in blocks of
            // 1152 take 20 blocks, 23040 samples.
            if (next->next >= samples) {
                next->done = true;
                if (!Drain(fmt.get(), next, nullptr, error))
                    return false;
                continue;
            }
            FillSound(next->frame.get(), next->next);
            next->frame->pts = next->next;
            next->next += next->frame->nb_samples;
        }
        if (!Drain(fmt.get(), next, next->frame.get(), error))
            return false;
    }
    err = av_write_trailer(fmt.get());
    return err >= 0 || Fail(error, "muxer refused the trailer", err);
}

}  // namespace mmr::test
