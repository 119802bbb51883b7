#include "renderer/jpeg/yuy2_row_band.h"

#include <bit>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "YUY2 words are read little-endian");

namespace {

// Two rows of YUY2 into two Y rows and one row each of Cb and Cr. Each 4-byte group
// Y0 U Y1 V is read as one word so that the loop vectorises as shifts and narrowing.
void ConvertRowPair(const BYTE* __restrict top, const BYTE* __restrict bottom, size_t pairs,
                    BYTE* __restrict y0, BYTE* __restrict y1, BYTE* __restrict cb,
                    BYTE* __restrict cr) {
    for (size_t i = 0; i < pairs; ++i) {
        uint32_t t;
        uint32_t b;
        std::memcpy(&t, top + 4 * i, 4);
        std::memcpy(&b, bottom + 4 * i, 4);
        y0[2 * i] = static_cast<BYTE>(t);
        y0[2 * i + 1] = static_cast<BYTE>(t >> 16);
        y1[2 * i] = static_cast<BYTE>(b);
        y1[2 * i + 1] = static_cast<BYTE>(b >> 16);
        cb[i] = static_cast<BYTE>((((t >> 8) & 0xFF) + ((b >> 8) & 0xFF) + 1) >> 1);
        cr[i] = static_cast<BYTE>(((t >> 24) + (b >> 24) + 1) >> 1);
    }
}

}  // namespace

void MmrYuy2ToRowBand(const BYTE* src, size_t stride, LONG width, BYTE* const* yRows,
                      BYTE* const* cbRows, BYTE* const* crRows) {
    const size_t pairs = size_t(width) / 2;
    for (LONG r = 0; r < MMR_JPEG_BAND_ROWS / 2; ++r) {
        const BYTE* top = src + size_t(2 * r) * stride;
        ConvertRowPair(top, top + stride, pairs, yRows[2 * r], yRows[2 * r + 1], cbRows[r],
                       crRows[r]);
    }
}
