/*
 * Turns the samples of one received stream into decoded frames with libavcodec. Open picks the
 * decoder and must succeed before the other calls have any effect. Decode feeds one sample and
 * Drain ends the stream; both pass finished frames to the sink through Receive, on the caller's
 * thread.
 */
#include "client/decode/stream_decoder.h"

#include <cstring>

#include "platform/host/media/decoder_open.h"

namespace mmr::client {
namespace {

bool ParseRecord(const MmrMediaTypeRecord& t, mmr::media::MediaFormat* f, std::string* error) {
    return mmr::media::ParseMediaFormat(t.majortype, t.subtype, t.formattype, t.format, f, error);
}

}  // namespace

// Parses the format only and opens no decoder, so Open can still fail for a record accepted here.
bool CanDecode(const MmrMediaTypeRecord& type, std::string* error) {
    mmr::media::MediaFormat f;
    return ParseRecord(type, &f, error);
}

bool StreamDecoder::Open(const MmrMediaTypeRecord& type, std::string* error) {
    // Dropped first, so a failed Open leaves the decoder closed instead of running on the old
    // format.
    codec_.reset();
    mmr::media::MediaFormat f;
    if (!ParseRecord(type, &f, error))
        return false;
    mmr::media::CodecContextPtr codec = mmr::media::OpenDecoder(f, error);
    if (!codec)
        return false;
    if (!frame_)
        frame_.reset(av_frame_alloc());
    if (!packet_)
        packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) {
        *error = "out of memory";
        return false;
    }
    format_ = std::move(f);
    codec_ = std::move(codec);
    return true;
}

bool StreamDecoder::Decode(const MmrAvHeader& header, std::span<const uint8_t> payload,
                           const FrameSink& sink, std::string* error) {
    // libavcodec takes an empty packet as end of stream, so an empty sample must not reach it.
    if (!codec_ || payload.empty())
        return true;
    av_packet_unref(packet_.get());
    if (av_new_packet(packet_.get(), static_cast<int>(payload.size())) < 0) {
        *error = "out of memory";
        return false;
    }
    std::memcpy(packet_->data, payload.data(), payload.size());
    // Without valid times pts stays AV_NOPTS_VALUE. Start 400000 and stop 800000 give duration
    // 400000 (40 ms); a stop at or before the start gives 0, meaning unknown.
    if (header.timesValid != 0) {
        packet_->pts = header.startTime;
        packet_->duration =
            header.stopTime > header.startTime ? header.stopTime - header.startTime : 0;
    }
    if (header.syncPoint != 0)
        packet_->flags |= AV_PKT_FLAG_KEY;
    const int err = avcodec_send_packet(codec_.get(), packet_.get());
    bool ok = true;
    if (err < 0 && err != AVERROR(EAGAIN)) {
        *error = "decoder refused a sample: " + mmr::media::AvErrorText(err);
        ok = false;
    }
    Receive(sink);
    return ok;
}

void StreamDecoder::Drain(const FrameSink& sink) {
    if (!codec_)
        return;
    avcodec_send_packet(codec_.get(), nullptr);
    Receive(sink);
    // The null packet began draining, during which new packets are refused until this flush.
    avcodec_flush_buffers(codec_.get());
}

void StreamDecoder::Flush() {
    if (codec_)
        avcodec_flush_buffers(codec_.get());
}

void StreamDecoder::Receive(const FrameSink& sink) {
    for (;;) {
        const int err = avcodec_receive_frame(codec_.get(), frame_.get());
        if (err < 0)
            return;  // EAGAIN, end, or a frame lost to damage: the next packet goes on
        DecodedInfo info;
        info.video = format_.video;
        info.timed = frame_->best_effort_timestamp != AV_NOPTS_VALUE;
        info.pts = info.timed ? frame_->best_effort_timestamp : 0;
        if (format_.video) {
            info.width = frame_->width;
            info.height = frame_->height;
        } else {
            info.samples = frame_->nb_samples;
            info.sampleRate = frame_->sample_rate;
        }
        // The frame's buffers are released right after the call, so a sink that keeps the picture
        // needs its own reference or copy.
        sink(info, *frame_);
        av_frame_unref(frame_.get());
    }
}

}  // namespace mmr::client
