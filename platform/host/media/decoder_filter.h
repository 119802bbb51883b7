// The host's decoder (CLSID_MmrHostDecoder), the stand-in for the platform's decoders: a
// transform filter on libavcodec that takes any compressed type media_format.h reads and
// gives uncompressed video as YUY2 (offered first) or RGB32, and sound as 16-bit PCM at
// the stream's rate and channels. One sample in gives the frames it completes; end of
// stream drains the decoder first. Frames that start (video) or end (audio) before the
// segment's start, the preroll after a seek or a codec's priming, are decoded but not
// delivered; a packet the decoder refuses is dropped with a
// trace and the stream goes on. Video samples are asked for with room past the frame for
// libswscale's vector stores.
#pragma once

#include "platform/baseclasses/streams.h"

namespace mmr::media {

// Creation function for the host COM run time.
HRESULT CreateDecoder(IUnknown* outer, REFIID riid, void** ppv);

}  // namespace mmr::media
