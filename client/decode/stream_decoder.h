// One received stream decoded the way a thin client decodes it: the decoder is chosen from
// the media-type record's subtype and format block (MMRJPEG frames as JPEG), and each AV
// packet's payload is one compressed sample with its times.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "netserver/records.h"
#include "platform/host/media/ffmpeg_ptr.h"
#include "platform/host/media/media_format.h"

namespace mmr::client {

// What one decoded frame (video) or block of sound (audio) was.
struct DecodedInfo {
    bool video = false;
    int64_t pts = 0;  // 100-ns units; the packet's start time, as the decoder carried it
    bool timed = false;
    int32_t width = 0, height = 0;
    int32_t samples = 0, sampleRate = 0;
};

class StreamDecoder {
public:
    using FrameSink = std::function<void(const DecodedInfo&, const AVFrame&)>;

    // false with the cause when the format is not one this client can decode.
    bool Open(const MmrMediaTypeRecord& type, std::string* error);
    bool IsOpen() const { return codec_ != nullptr; }
    bool IsVideo() const { return format_.video; }

    // One sample; every frame it completes goes to `sink`. false (with the cause) when the
    // decoder refused the data; the stream goes on with the next sample.
    bool Decode(const MmrAvHeader& header, std::span<const uint8_t> payload, const FrameSink& sink,
                std::string* error);
    // End of stream: the frames still held come out; the decoder is ready for more.
    void Drain(const FrameSink& sink);
    // A flush: everything held is dropped.
    void Flush();

private:
    void Receive(const FrameSink& sink);

    mmr::media::MediaFormat format_;
    mmr::media::CodecContextPtr codec_;
    mmr::media::FramePtr frame_;
    mmr::media::PacketPtr packet_;
};

// True when the client can decode this media-type record.
bool CanDecode(const MmrMediaTypeRecord& type, std::string* error);

}  // namespace mmr::client
