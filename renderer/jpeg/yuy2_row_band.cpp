#include "renderer/jpeg/yuy2_row_band.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static_assert(std::endian::native == std::endian::little, "YUY2 words are read little-endian");

namespace {

// Two rows of YUY2 into two Y rows and one row each of Cb and Cr. The word loop at the end
// (each 4-byte group Y0 U Y1 V read as one word) takes the tail and builds without SSE2.
void ConvertRowPair(const BYTE* __restrict top, const BYTE* __restrict bottom, size_t pairs,
                    BYTE* __restrict y0, BYTE* __restrict y1, BYTE* __restrict cb,
                    BYTE* __restrict cr) {
    size_t i = 0;
#if defined(__SSE2__)
    // 16 pixels a step. The compiler's own vectorisation of the word loop reaches about a third
    // of this speed, which cost some 8% of the whole encode at 640 x 480.
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    for (; i + 8 <= pairs; i += 8) {
        const __m128i t0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 4 * i));
        const __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 4 * i + 16));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 4 * i));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 4 * i + 16));
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(y0 + 2 * i),
            _mm_packus_epi16(_mm_and_si128(t0, lowBytes), _mm_and_si128(t1, lowBytes)));
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(y1 + 2 * i),
            _mm_packus_epi16(_mm_and_si128(b0, lowBytes), _mm_and_si128(b1, lowBytes)));
        // avg_epu8 is (a + b + 1) >> 1 on every byte; only the chroma bytes are kept.
        const __m128i uv = _mm_packus_epi16(_mm_srli_epi16(_mm_avg_epu8(t0, b0), 8),
                                            _mm_srli_epi16(_mm_avg_epu8(t1, b1), 8));
        const __m128i zero = _mm_setzero_si128();
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + i),
                         _mm_packus_epi16(_mm_and_si128(uv, lowBytes), zero));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + i),
                         _mm_packus_epi16(_mm_srli_epi16(uv, 8), zero));
    }
#endif
    for (; i < pairs; ++i) {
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
