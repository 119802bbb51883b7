// The host's audio renderer stand-in (CLSID_MmrHostAudioRenderer): one input pin "Audio
// Input pin" taking PCM (8, 16, 24 or 32 bits) or 32-bit float with WAVEFORMATEX. It plays
// each sample at its time by the graph clock (at once without a clock), holds the first
// sample while paused, raises EC_COMPLETE at end of stream while running, passes seeking
// upstream, and counts what it played (IMmrAudioRendererInfo). There is no sound device:
// playing is waiting for the sample's time.
#pragma once

#include "platform/baseclasses/streams.h"

namespace mmr::media {

// Creation function for the host COM run time.
HRESULT CreateAudioRenderer(IUnknown* outer, REFIID riid, void** ppv);

}  // namespace mmr::media
