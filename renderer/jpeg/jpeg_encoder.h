// The renderer's JPEG frame encoder: one packed YUY2 frame in, one baseline JFIF image
// (4:2:0, quality 75, standard Huffman tables) of the announced size out.
#pragma once

#include <cstdint>

#include "platform/com/wintypes.h"

// Input kinds accepted by Encode.
constexpr LONG MMR_JPEG_INPUT_YUY2 = 0;

class MmrJpegEncoder {
public:
    virtual ~MmrJpegEncoder() = default;

    // Encodes one frame of sourceWidth x sourceHeight YUY2 pixels (rows of 2 x sourceWidth
    // bytes, top row first) as a frameWidth x frameHeight JPEG image, scaling when the two
    // sizes differ. frameLength is the number of bytes the caller holds at frame; a frame
    // shorter than 2 x sourceWidth x sourceHeight is refused, never read past.
    // Returns 0 and sets *image / *imageSize on success; the image lives in the encoder and
    // stays valid until the next Encode or the encoder's destruction. Returns -1 on any
    // failure (bad arguments, no memory, an image larger than 1.5 bytes per pixel).
    virtual int32_t Encode(const BYTE* frame, LONG frameLength, LONG inputKind, LONG sourceWidth,
                           LONG sourceHeight, LONG frameWidth, LONG frameHeight, BYTE** image,
                           LONG* imageSize) = 0;
};

// Creates an encoder with empty buffers; none when it cannot be created. The caller owns it
// and destroys it with delete.
MmrJpegEncoder* MmrCreateJpegEncoder();
