// Packed YUY2 to the compressor's raw 4:2:0 input, one band of 16 rows at a time: 16 rows of
// Y, and 8 rows each of Cb and Cr. Values are taken as they stand (no colour conversion);
// each chroma sample is the rounded mean of the two vertically neighbouring 4:2:2 samples,
// which puts it midway between the two luma rows as JFIF's 4:2:0 siting expects.
#pragma once

#include <cstddef>

#include "platform/com/wintypes.h"

constexpr LONG MMR_JPEG_BAND_ROWS = 16;

// Bytes of one row band for a frame `width` pixels wide: 16 Y rows of width, 8 Cb and 8 Cr
// rows of width / 2.
constexpr size_t MmrJpegRowBandBytes(LONG width) {
    return size_t(MMR_JPEG_BAND_ROWS) * size_t(width) * 3 / 2;
}

// Converts two YUY2 rows of `width` pixels (width even) into two Y rows of width bytes and one
// row each of Cb and Cr of width / 2 bytes.
void MmrYuy2RowPairToPlanes(const BYTE* top, const BYTE* bottom, LONG width, BYTE* y0, BYTE* y1,
                            BYTE* cb, BYTE* cr);

// Converts 16 rows of src (rows `stride` bytes apart, `width` pixels, width even) into the row
// arrays: yRows[16] of width bytes, cbRows[8] and crRows[8] of width / 2 bytes.
void MmrYuy2ToRowBand(const BYTE* src, size_t stride, LONG width, BYTE* const* yRows,
                      BYTE* const* cbRows, BYTE* const* crRows);
