/*
 * Turns a bitmap header's signed width and height into source and frame sizes; 1080 rows, for
 * example, give a frame height of 1072.
 */
#include "renderer/jpeg/frame_geometry.h"

#include <limits>

LONG MmrJpegRoundDown16(LONG size) {
    if (size < 16)
        return 0;
    return size - size % 16;
}

MmrJpegFrameGeometry MmrJpegGeometryFor(LONG biWidth, LONG biHeight) {
    if (biWidth < 0 || biHeight == std::numeric_limits<LONG>::min())
        return {0, 0, 0, 0};
    const LONG height = biHeight < 0 ? -biHeight : biHeight;
    return {biWidth, height, MmrJpegRoundDown16(biWidth), MmrJpegRoundDown16(height)};
}
