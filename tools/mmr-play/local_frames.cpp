/*
 * Decodes the first video stream of a file and keeps the wanted frames as RGB pictures with times
 * in 100-ns units. DecodeLocalFrames sends packets to the decoder one at a time, and its take
 * lambda drains the frames that come out, numbering them from 0 in output order. Reading stops
 * once the highest wanted number has been counted; if the file ends sooner, the decoder is
 * flushed. A wanted number past the last frame is simply absent from *out, without an error.
 */
#include "tools/mmr-play/local_frames.h"

#include <memory>

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/host/media/ffmpeg_ptr.h"

namespace mmr::play {
namespace {

using mmr::media::AvErrorText;

// Returns false so that callers can report and leave in one statement; err is put into words when
// negative.
bool Fail(std::string* error, const std::string& what, int err = 0) {
    *error = what + (err < 0 ? ": " + AvErrorText(err) : "");
    return false;
}

}  // namespace

bool DecodeLocalFrames(const std::string& path, const std::set<int64_t>& wanted,
                       std::map<int64_t, LocalFrame>* out, std::string* error) {
    out->clear();
    if (wanted.empty())
        return true;
    AVFormatContext* raw = nullptr;
    int err = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (err < 0)
        return Fail(error, "cannot open " + path, err);
    mmr::media::FormatContextPtr fmt(raw);
    if ((err = avformat_find_stream_info(fmt.get(), nullptr)) < 0)
        return Fail(error, "cannot read " + path, err);
    // The first video stream, as the demultiplexer's first video pin carries it.
    int first = -1;
    for (unsigned i = 0; i < fmt->nb_streams && first < 0; ++i)
        if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            first = static_cast<int>(i);
    if (first < 0)
        return Fail(error, path + " has no video stream");
    AVStream* stream = fmt->streams[first];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr)
        return Fail(error,
                    "no decoder for " + std::string(avcodec_get_name(stream->codecpar->codec_id)));
    mmr::media::CodecContextPtr dec(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(dec.get(), stream->codecpar);
    dec->thread_count = 1;
    if ((err = avcodec_open2(dec.get(), codec, nullptr)) < 0)
        return Fail(error, "opening the decoder", err);

    // The set is ordered, so its last element is the highest; the early return above guarantees
    // there is one.
    const int64_t last = *wanted.rbegin();
    const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    mmr::media::PacketPtr pkt(av_packet_alloc());
    mmr::media::FramePtr frame(av_frame_alloc());
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> sws(nullptr, sws_freeContext);
    int64_t count = 0;
    auto take = [&]() -> bool {
        // The loop ends when the decoder needs more input or is fully drained; take returns false
        // just for a failed conversion.
        while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
            const int64_t ts = frame->best_effort_timestamp;
            // With a time base of 1/1000 and a start of 40, a timestamp of 80 gives 40 ms, or
            // 400000. A frame without a timestamp gets 0 and is still counted.
            const int64_t pts = ts == AV_NOPTS_VALUE ? 0
                                                     : av_rescale_q(ts - start, stream->time_base,
                                                                    AVRational{1, 10000000});
            if (ts != AV_NOPTS_VALUE && pts < 0)
                continue;  // before the stream's start: decoded, never shown
            // Counted after the skip above, so number 0 is the first frame that is not before the
            // start. Unwanted frames are counted too, but not converted.
            const int64_t n = count++;
            if (wanted.count(n) == 0)
                continue;
            // sws_getCachedContext reuses the context or frees it and makes another, so release
            // must give up ownership first or it would be freed twice. A change of frame size or
            // format midway is handled here.
            sws.reset(sws_getCachedContext(sws.release(), frame->width, frame->height,
                                           static_cast<AVPixelFormat>(frame->format), frame->width,
                                           frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr,
                                           nullptr, nullptr));
            if (!sws)
                return false;
            LocalFrame& f = (*out)[n];
            f.pts = pts;
            f.picture = Picture(frame->width, frame->height);
            uint8_t* dst[1] = {f.picture.rgb.data()};
            const int dstStride[1] = {frame->width * 3};
            sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, dst, dstStride);
        }
        return true;
    };
    // With 0 and 4 wanted, reading goes on until count is 5, when frame 4 has been taken.
    while (count <= last && av_read_frame(fmt.get(), pkt.get()) >= 0) {
        // A packet the decoder refuses is skipped and reading continues.
        if (pkt->stream_index == first && avcodec_send_packet(dec.get(), pkt.get()) >= 0 &&
            !take()) {
            av_packet_unref(pkt.get());
            return Fail(error, "no conversion of the decoded pictures to RGB");
        }
        av_packet_unref(pkt.get());
    }
    if (count <= last) {
        // A null packet tells the decoder no more input follows, which releases the frames it held
        // back for reordering.
        avcodec_send_packet(dec.get(), nullptr);
        if (!take())
            return Fail(error, "no conversion of the decoded pictures to RGB");
    }
    return true;
}

}  // namespace mmr::play
