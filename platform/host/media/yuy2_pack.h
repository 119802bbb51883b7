// The host decoder's yuv420p -> YUY2 packing at equal sizes: the bytes libswscale's unscaled
// converter writes (each chroma row serves two luma rows), at the speed of a copy.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

namespace mmr::media {

// Packs frame (8-bit yuv420p of even width) into width x height YUY2 rows `dstStride` bytes
// apart; nothing is stored past a row's 2 x width bytes. False, with nothing written, for
// another pixel format, an odd width, or a processor without AVX2: the caller converts with
// libswscale then.
bool PackYuv420pToYuy2(const AVFrame& frame, uint8_t* dst, ptrdiff_t dstStride);

}  // namespace mmr::media
