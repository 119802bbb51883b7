#include "renderer/jpeg/yuy2_row_band.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#define MMR_ROW_BAND_AVX2 1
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

#if defined(MMR_ROW_BAND_AVX2)
// The same, 32 pixels a step; the rest goes to the SSE2 and word loops. At 1920 x 1080 the
// conversion is a tenth of the encode's own work beside the compressor, and this halves it.
__attribute__((target("avx2"))) void ConvertRowPairAvx2(const BYTE* __restrict top,
                                                        const BYTE* __restrict bottom, size_t pairs,
                                                        BYTE* __restrict y0, BYTE* __restrict y1,
                                                        BYTE* __restrict cb, BYTE* __restrict cr) {
    const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
    size_t i = 0;
    // Packing works within 128-bit lanes: each pack leaves its quarters in the order 0 2 1 3,
    // which one cross-lane permute puts right.
    for (; i + 16 <= pairs; i += 16) {
        const __m256i t0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 4 * i));
        const __m256i t1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 4 * i + 32));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + 4 * i));
        const __m256i b1 =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + 4 * i + 32));
        const __m256i top0 =
            _mm256_packus_epi16(_mm256_and_si256(t0, lowBytes), _mm256_and_si256(t1, lowBytes));
        const __m256i bottom0 =
            _mm256_packus_epi16(_mm256_and_si256(b0, lowBytes), _mm256_and_si256(b1, lowBytes));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + 2 * i),
                            _mm256_permute4x64_epi64(top0, 0xD8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + 2 * i),
                            _mm256_permute4x64_epi64(bottom0, 0xD8));
        // U V of pairs 0-3 8-11 | 4-7 12-15 (as 16-bit words), then U alone and V alone.
        const __m256i uv = _mm256_packus_epi16(_mm256_srli_epi16(_mm256_avg_epu8(t0, b0), 8),
                                               _mm256_srli_epi16(_mm256_avg_epu8(t1, b1), 8));
        const __m256i split = _mm256_permute4x64_epi64(
            _mm256_packus_epi16(_mm256_and_si256(uv, lowBytes), _mm256_srli_epi16(uv, 8)), 0xD8);
        // split: U of pairs 0-3 8-11 4-7 12-15 | V in the same order; fix the quarters' order.
        const __m256i order =
            _mm256_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15, 0, 1, 2, 3, 8, 9,
                             10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
        const __m256i planar = _mm256_shuffle_epi8(split, order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + i), _mm256_castsi256_si128(planar));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + i), _mm256_extracti128_si256(planar, 1));
    }
    ConvertRowPair(top + 4 * i, bottom + 4 * i, pairs - i, y0 + 2 * i, y1 + 2 * i, cb + i, cr + i);
}
#endif

using RowPairFunction = void (*)(const BYTE*, const BYTE*, size_t, BYTE*, BYTE*, BYTE*, BYTE*);

RowPairFunction ChooseRowPair() {
#if defined(MMR_ROW_BAND_AVX2)
    if (__builtin_cpu_supports("avx2"))
        return &ConvertRowPairAvx2;
#endif
    return &ConvertRowPair;
}

}  // namespace

void MmrYuy2RowPairToPlanes(const BYTE* top, const BYTE* bottom, LONG width, BYTE* y0, BYTE* y1,
                            BYTE* cb, BYTE* cr) {
    static const RowPairFunction convertRowPair = ChooseRowPair();
    convertRowPair(top, bottom, size_t(width) / 2, y0, y1, cb, cr);
}

void MmrYuy2ToRowBand(const BYTE* src, size_t stride, LONG width, BYTE* const* yRows,
                      BYTE* const* cbRows, BYTE* const* crRows) {
    static const RowPairFunction convertRowPair = ChooseRowPair();
    const size_t pairs = size_t(width) / 2;
    for (LONG r = 0; r < MMR_JPEG_BAND_ROWS / 2; ++r) {
        const BYTE* top = src + size_t(2 * r) * stride;
        convertRowPair(top, top + stride, pairs, yRows[2 * r], yRows[2 * r + 1], cbRows[r],
                       crRows[r]);
    }
}
