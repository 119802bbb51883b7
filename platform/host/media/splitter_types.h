// The media types the platform's splitters give their output pins, made from a stream's
// libavformat parameters: FOURCC video subtypes with VIDEOINFOHEADER and the codec data
// after it, MPEG-1 with MPEG1VIDEOINFO, MPEG-2 with MPEG2VIDEOINFO, H.264 under its FOURCC
// with VIDEOINFOHEADER2, audio with WAVEFORMATEX and the codec data as its extra bytes.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/baseclasses/streams.h"

namespace mmr::media {

// S_OK with the type; VFW_E_UNSUPPORTED_STREAM for a codec the splitters do not hand out
// (the stream is then left out).
HRESULT SplitterMediaType(const AVStream& stream, CMediaType* mt);

}  // namespace mmr::media
