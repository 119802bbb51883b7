// A libavcodec decoder for a parsed media format, with packet times in 100-ns units.
#pragma once

#include <string>

#include "platform/host/media/ffmpeg_ptr.h"
#include "platform/host/media/media_format.h"

namespace mmr::media {

// The time base of packets and frames handed to and taken from the decoder: 100 ns.
constexpr AVRational kReferenceTimeBase{1, 10000000};

// Opens a decoder for `format` (single-threaded: the same input decodes to the same
// output on every machine). Null with the cause in *error when libavcodec refuses.
CodecContextPtr OpenDecoder(const MediaFormat& format, std::string* error);

// 64-bit FNV-1a over the visible picture (each plane's rows, without padding) or over the
// sound (each plane's samples): equal for equal decodes whatever the buffers' strides.
uint64_t FrameHash(const AVFrame& frame, bool video);

}  // namespace mmr::media
