#include "renderer/jpeg/yuy2_scaler.h"

#include <cstddef>

#include "renderer/jpeg/yuy2_row_band.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#define MMR_SCALER_AVX2 1
#endif

namespace {

// Rounds up to a multiple of 64, so 100 becomes 128 and 64 stays 64. Each array in the block thus
// starts at a multiple of 64 from its beginning.
constexpr size_t AlignUp(size_t bytes) {
    return (bytes + 63) & ~size_t{63};
}

// Horizontal step: a vertical sum (255 x 256 at most) times a weight out of 256, rounded.
inline BYTE Blend(const uint16_t* sums, const MmrYuy2Scaler::Tap& tap, uint32_t extra) {
    // The largest value is 255 x 256 x 256 + 32768 = 16744448, which fits 32 bits and shifts down
    // to 255, so no clamp is needed.
    const uint32_t value = sums[tap.offset0 + extra] * tap.weight0 +
                           sums[tap.offset1 + extra] * tap.weight1 + (1u << 15);
    return static_cast<BYTE>(value >> 16);
}

// One row of the vertical pass: (a * wa + b * wb + 128) / 256, rounded down, with wa + wb = 256.
// The sum stays below 65536, so 16-bit lanes hold it exactly.
void BlendRowPortable(const BYTE* __restrict a, const BYTE* __restrict b, uint16_t wa, uint16_t wb,
                      BYTE* __restrict out, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<BYTE>((a[i] * wa + b[i] * wb + 128u) >> 8);
}

#if defined(MMR_SCALER_AVX2)
// The same, 32 bytes a step. With wa + wb = 256 the blend is base + ((other - base) * w + 128)
// >> 8, base being the row of the larger weight and w the smaller one. Below 128, w fits a
// signed byte: the weighted difference is one maddubs (byte pairs summed in 16 bits), the
// rounded shift one mulhrs, and the correction (-127 .. 127) is added back in bytes. The same
// bytes as 16-bit products, in 11 instructions a step instead of 18; equal weights are the
// rounded mean. Every row of 1080 to 1072 runs here: it was a third of the encoder's own work.
__attribute__((target("avx2"))) void BlendRowAvx2(const BYTE* __restrict a,
                                                  const BYTE* __restrict b, uint16_t wa,
                                                  uint16_t wb, BYTE* __restrict out, size_t bytes) {
    const BYTE* base = a;
    const BYTE* other = b;
    int w = wb;
    if (wb > 128) {
        base = b;
        other = a;
        w = wa;
    }
    size_t i = 0;
    if (w == 128) {
        // Equal weights (128 fits no signed byte): the rounded mean, (a + b + 1) >> 1.
        for (; i + 32 <= bytes; i += 32)
            _mm256_storeu_si256(
                reinterpret_cast<__m256i*>(out + i),
                _mm256_avg_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i))));
        BlendRowPortable(a + i, b + i, wa, wb, out + i, bytes - i);
        return;
    }
    const __m256i weights = _mm256_set1_epi16(static_cast<short>((w << 8) | ((256 - w) & 0xFF)));
    // mulhrs(d, 128) is (d * 128 + 2^14) >> 15, that is (d + 128) >> 8.
    const __m256i rounding = _mm256_set1_epi16(128);
    for (; i + 32 <= bytes; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(other + i));
        // Byte pairs (base, other) times (-w, w); unpacking and packing both work within
        // 128-bit lanes, so the bytes keep their order.
        const __m256i lo = _mm256_mulhrs_epi16(
            _mm256_maddubs_epi16(_mm256_unpacklo_epi8(x, y), weights), rounding);
        const __m256i hi = _mm256_mulhrs_epi16(
            _mm256_maddubs_epi16(_mm256_unpackhi_epi8(x, y), weights), rounding);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_add_epi8(x, _mm256_packs_epi16(lo, hi)));
    }
    BlendRowPortable(a + i, b + i, wa, wb, out + i, bytes - i);
}
#endif

using BlendRow = void (*)(const BYTE*, const BYTE*, uint16_t, uint16_t, BYTE*, size_t);

BlendRow ChooseBlendRow() {
#if defined(MMR_SCALER_AVX2)
    if (__builtin_cpu_supports("avx2"))
        return &BlendRowAvx2;
#endif
    return &BlendRowPortable;
}

}  // namespace

// Going from m = 2 to n = 4 samples, the positions are -64, 64, 192 and 320. The first clamps to
// source sample 0, the next two mix samples 0 and 1 with weights 192/64 and 64/192, and the last
// clamps to sample 1.
MmrYuy2Scaler::Tap MmrYuy2Scaler::MapSample(uint32_t i, uint32_t n, uint32_t m) {
    // Source position of the destination sample's centre, in 1/256 of a source sample.
    const int64_t pos =
        static_cast<int64_t>((2 * uint64_t{i} + 1) * m * 256 / (2 * uint64_t{n})) - 128;
    uint32_t index = 0;
    uint32_t frac = 0;
    if (pos > 0) {
        index = static_cast<uint32_t>(pos >> 8);
        frac = static_cast<uint32_t>(pos & 255);
    }
    if (index >= m - 1) {
        index = m - 1;
        frac = 0;
    }
    // At the last sample both offsets name the same one, so even a read with weight 0 stays inside
    // the row.
    const uint32_t next = index + 1 < m ? index + 1 : index;
    return {index, next, 256 - frac, frac};
}

bool MmrYuy2Scaler::Configure(LONG srcWidth, LONG srcHeight, LONG dstWidth, LONG dstHeight) {
    if (m_tables.Data() != nullptr && srcWidth == m_srcWidth && srcHeight == m_srcHeight &&
        dstWidth == m_dstWidth && dstHeight == m_dstHeight)
        return true;
    // Also zeroes the stored sizes, so after a failed Reserve no later call mistakes the old
    // geometry for a built one.
    Release();
    const size_t sumsBytes = AlignUp(2 * size_t(srcWidth) * sizeof(uint16_t));
    const size_t lumaBytes = AlignUp(size_t(dstWidth) * sizeof(Tap));
    const size_t chromaBytes = AlignUp(size_t(dstWidth / 2) * sizeof(Tap));
    const size_t rowBytes = AlignUp(size_t(dstHeight) * sizeof(Tap));
    if (!m_tables.Reserve(sumsBytes + lumaBytes + chromaBytes + rowBytes))
        return false;
    unsigned char* block = m_tables.Data();
    m_sums = reinterpret_cast<uint16_t*>(block);
    m_lumaTaps = reinterpret_cast<Tap*>(block + sumsBytes);
    m_chromaTaps = reinterpret_cast<Tap*>(block + sumsBytes + lumaBytes);
    m_rowTaps = reinterpret_cast<Tap*>(block + sumsBytes + lumaBytes + chromaBytes);

    // Offsets point into the row of sums, which keeps the YUY2 layout: Y of pixel x at 2x,
    // U of chroma sample c at 4c + 1 (V follows 2 bytes later).
    for (LONG x = 0; x < dstWidth; ++x) {
        Tap tap = MapSample(x, dstWidth, srcWidth);
        tap.offset0 *= 2;
        tap.offset1 *= 2;
        m_lumaTaps[x] = tap;
    }
    for (LONG c = 0; c < dstWidth / 2; ++c) {
        Tap tap = MapSample(c, dstWidth / 2, srcWidth / 2);
        // Chroma sample 3 has its U at 13 and its V at 15.
        tap.offset0 = 4 * tap.offset0 + 1;
        tap.offset1 = 4 * tap.offset1 + 1;
        m_chromaTaps[c] = tap;
    }
    for (LONG y = 0; y < dstHeight; ++y)
        m_rowTaps[y] = MapSample(y, dstHeight, srcHeight);

    m_srcWidth = srcWidth;
    m_srcHeight = srcHeight;
    m_dstWidth = dstWidth;
    m_dstHeight = dstHeight;
    return true;
}

void MmrYuy2Scaler::ScaleRow(const BYTE* src, LONG y, BYTE* __restrict out) {
    const size_t srcStride = 2 * size_t(m_srcWidth);
    static const BlendRow blend = ChooseBlendRow();
    const Tap& row = m_rowTaps[y];
    const BYTE* __restrict a = src + row.offset0 * srcStride;
    const BYTE* __restrict b = src + row.offset1 * srcStride;
    const uint16_t wa = static_cast<uint16_t>(row.weight0);
    const uint16_t wb = static_cast<uint16_t>(row.weight1);
    if (m_srcWidth == m_dstWidth) {
        // Equal widths map every column onto itself (weight 256): only the vertical pass.
        blend(a, b, wa, wb, out, srcStride);
        return;
    }
    uint16_t* __restrict sums = m_sums;
    for (size_t i = 0; i < srcStride; ++i)
        sums[i] = static_cast<uint16_t>(a[i] * wa + b[i] * wb);
    for (LONG c = 0; c < m_dstWidth / 2; ++c) {
        const Tap& chroma = m_chromaTaps[c];
        out[4 * c + 0] = Blend(sums, m_lumaTaps[2 * c], 0);
        out[4 * c + 1] = Blend(sums, chroma, 0);
        out[4 * c + 2] = Blend(sums, m_lumaTaps[2 * c + 1], 0);
        out[4 * c + 3] = Blend(sums, chroma, 2);
    }
}

const BYTE* MmrYuy2Scaler::RowOf(const BYTE* src, LONG y, BYTE* out) {
    const Tap& row = m_rowTaps[y];
    // Weight 256 on one row gives that row's bytes exactly.
    if (m_srcWidth == m_dstWidth && row.weight1 == 0)
        return src + row.offset0 * 2 * size_t(m_srcWidth);
    ScaleRow(src, y, out);
    return out;
}

void MmrYuy2Scaler::ScaleRows(const BYTE* src, BYTE* dst, LONG first, LONG count) {
    const LONG end = first + count < m_dstHeight ? first + count : m_dstHeight;
    for (LONG y = first; y < end; ++y)
        ScaleRow(src, y, dst + size_t(y) * 2 * size_t(m_dstWidth));
}

void MmrYuy2Scaler::ScaleBand(const BYTE* src, LONG first, BYTE* const* yRows, BYTE* const* cbRows,
                              BYTE* const* crRows, BYTE* scratch) {
    // All 16 rows first, then the conversion: reading the sample in one run of 16 rows keeps
    // a frame that is no longer in the cache some 3% cheaper than a row pair at a time.
    const BYTE* rows[MMR_JPEG_BAND_ROWS];
    for (LONG r = 0; r < MMR_JPEG_BAND_ROWS; ++r)
        rows[r] = RowOf(src, first + r, scratch + size_t(r) * 2 * size_t(m_dstWidth));
    for (LONG r = 0; r < MMR_JPEG_BAND_ROWS / 2; ++r)
        MmrYuy2RowPairToPlanes(rows[2 * r], rows[2 * r + 1], m_dstWidth, yRows[2 * r],
                               yRows[2 * r + 1], cbRows[r], crRows[r]);
}

void MmrYuy2Scaler::Release() {
    m_tables.Release();
    m_sums = nullptr;
    m_lumaTaps = m_chromaTaps = m_rowTaps = nullptr;
    m_srcWidth = m_srcHeight = m_dstWidth = m_dstHeight = 0;
}
