// Bilinear resampling of a packed YUY2 frame to another size. Luma is resampled among the
// luma samples and chroma among the chroma samples (half as many per row), with sample
// centres aligned so that the picture is scaled, never cropped. Fixed point (1/256 weights)
// over taps precomputed once per geometry.
#pragma once

#include <cstdint>

#include "platform/com/wintypes.h"
#include "renderer/jpeg/jpeg_allocator.h"

class MmrYuy2Scaler {
public:
    explicit MmrYuy2Scaler(const MmrJpegAllocator& allocator)
        : m_tables(allocator, MmrJpegBlock::ScaleTable) {}

    // Builds the taps for scaling srcWidth x srcHeight to dstWidth x dstHeight unless they are
    // built for that geometry already. All sizes at least 2, destination width even.
    // False when the tables cannot be allocated.
    bool Configure(LONG srcWidth, LONG srcHeight, LONG dstWidth, LONG dstHeight);

    // Scales src (rows 2 x srcWidth bytes apart) into dst (rows 2 x dstWidth bytes apart).
    void Scale(const BYTE* src, BYTE* dst) { ScaleRows(src, dst, 0, m_dstHeight); }
    // The same for destination rows first .. first + count - 1 only.
    void ScaleRows(const BYTE* src, BYTE* dst, LONG first, LONG count);

    // Destination rows first .. first + 15 (first + 16 at most the destination height) straight
    // into a compressor row band (16 Y rows of dstWidth bytes, 8 Cb and 8 Cr rows of dstWidth / 2),
    // the bytes MmrYuy2ToRowBand makes of the scaled frame. The 16 rows are scaled into `scratch`
    // (16 x 2 x dstWidth bytes) and converted from there while it is in the cache; a row that
    // needs no blending is read where it lies.
    void ScaleBand(const BYTE* src, LONG first, BYTE* const* yRows, BYTE* const* cbRows,
                   BYTE* const* crRows, BYTE* scratch);

    // Frees the tables; the next Configure builds them anew.
    void Release();

    // One output sample: the weighted sum of two source samples, weights out of 256.
    struct Tap {
        uint32_t offset0;
        uint32_t offset1;
        uint32_t weight0;
        uint32_t weight1;
    };

    // Maps sample i of n destination samples onto m source samples, centres aligned.
    static Tap MapSample(uint32_t i, uint32_t n, uint32_t m);

private:
    // Destination row y into out (2 x dstWidth bytes).
    void ScaleRow(const BYTE* src, LONG y, BYTE* out);
    // Destination row y: in the source itself when it is a source row unchanged, else
    // scaled into out.
    const BYTE* RowOf(const BYTE* src, LONG y, BYTE* out);

    LONG m_srcWidth = 0;
    LONG m_srcHeight = 0;
    LONG m_dstWidth = 0;
    LONG m_dstHeight = 0;
    // One block: the row of vertical sums (uint16 per YUY2 byte of a source row), then the
    // luma column taps, the chroma column taps and the row taps.
    MmrJpegBuffer m_tables;
    uint16_t* m_sums = nullptr;
    Tap* m_lumaTaps = nullptr;
    Tap* m_chromaTaps = nullptr;
    Tap* m_rowTaps = nullptr;
};
