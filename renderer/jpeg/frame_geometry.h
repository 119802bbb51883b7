// The sizes of a YUY2 stream on the JPEG path: the source size from the bitmap header and the
// frame size announced to the client, each rounded down to a multiple of 16 (whole MCUs).
#pragma once

#include <limits>

#include "platform/com/wintypes.h"

struct MmrJpegFrameGeometry {
    LONG sourceWidth;   // biWidth
    LONG sourceHeight;  // |biHeight|: the row order in memory is top-down either way
    LONG frameWidth;    // sourceWidth - sourceWidth % 16
    LONG frameHeight;   // sourceHeight - sourceHeight % 16
};

// W - (W mod 16); 0 for sizes below 16 (no JPEG image can be sent) and for negative sizes.
inline LONG MmrJpegRoundDown16(LONG size) {
    if (size < 16)
        return 0;
    return size - size % 16;
}

// Geometry for a bitmap header's biWidth / biHeight. A negative width, or a height whose
// absolute value is not representable, gives all zeros. Header-only, so that the video pin
// can use it in every build.
inline MmrJpegFrameGeometry MmrJpegGeometryFor(LONG biWidth, LONG biHeight) {
    if (biWidth < 0 || biHeight == std::numeric_limits<LONG>::min())
        return {0, 0, 0, 0};
    const LONG height = biHeight < 0 ? -biHeight : biHeight;
    return {biWidth, height, MmrJpegRoundDown16(biWidth), MmrJpegRoundDown16(height)};
}
