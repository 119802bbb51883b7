// The host's demultiplexer (CLSID_MmrHostDemux), the stand-in for the platform's file
// source and splitters: IFileSourceFilter for local files and http URLs, opened with
// libavformat; one output pin per audio and video stream whose codec the splitters hand
// out (others are left out with a trace), carrying the splitters' media types
// (splitter_types.h). Each pin reads the file through a demuxer of its own, so one stream
// blocked downstream never holds up another. Packets become samples stamped in stream time
// (0 at the start position), sync points at key frames, a discontinuity first after each
// start or seek; IMediaSeeking (filter and pins, one set of positions) seeks every pin
// through libavformat.
#pragma once

#include <chrono>

#include "platform/baseclasses/streams.h"

namespace mmr::media {

// Test seam: how long a network open or read may make no progress before it is given up
// (15 s; 0 restores that).
void SetNetworkTimeoutForTesting(std::chrono::microseconds timeout);

// Creation function for the host COM run time.
HRESULT CreateDemux(IUnknown* outer, REFIID riid, void** ppv);

}  // namespace mmr::media
