// Decoded sound in any of libavcodec's sample formats to interleaved 16-bit PCM, the one
// output the host decoder offers.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

namespace mmr::media {

// Writes frame.nb_samples * channels samples to out, from sample `first` on, at most
// `count` of them per channel. false for a sample format it does not know.
bool ToS16Interleaved(const AVFrame& frame, int first, int count, int16_t* out);

}  // namespace mmr::media
