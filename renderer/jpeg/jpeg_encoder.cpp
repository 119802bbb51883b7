// MmrJpegEncoder over libjpeg-turbo: frames whose size is already whole MCUs are converted
// straight from the sample into the compressor's row bands; other sizes are scaled 16 rows at
// a time into scratch and converted from there into the band the compressor reads next.
#include "renderer/jpeg/jpeg_encoder.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

#include "platform/os/trace.h"
#include "renderer/jpeg/jpeg_allocator.h"
#include "renderer/jpeg/jpeg_compressor.h"
#include "renderer/jpeg/yuy2_row_band.h"
#include "renderer/jpeg/yuy2_scaler.h"

namespace {

// Largest frame side: whole MCUs within JPEG's 65500-sample limit.
constexpr LONG kMaxFrameSide = 65488;

// 480 passes as 30 MCUs of 16; 1080 is refused because it is 67.5 of them. The compressor relies
// on this check, as it has none of its own.
bool ValidFrameSide(LONG side) {
    return side >= 16 && side <= kMaxFrameSide && side % 16 == 0;
}

void* MallocBlock(void*, MmrJpegBlock, size_t bytes) {
    return std::malloc(bytes);
}
void FreeBlock(void*, MmrJpegBlock, void* block) {
    std::free(block);
}

class MmrJpegEncoderImpl final : public MmrJpegEncoder {
public:
    // Members are initialised in declaration order, so m_allocator has to stay declared ahead of
    // the buffers and the scaler built from it.
    explicit MmrJpegEncoderImpl(const MmrJpegAllocator& allocator)
        : m_allocator(allocator),
          m_output(m_allocator, MmrJpegBlock::Output),
          m_scaled(m_allocator, MmrJpegBlock::Scaling),
          m_band(m_allocator, MmrJpegBlock::RowBand),
          m_scaler(m_allocator) {}

    // Separate from the constructor, which has no way to return a failure.
    bool Init() { return m_compressor.Init(); }

    int32_t Encode(const BYTE* frame, LONG frameLength, LONG inputKind, LONG sourceWidth,
                   LONG sourceHeight, LONG frameWidth, LONG frameHeight, BYTE** image,
                   LONG* imageSize) override {
        if (image == nullptr || imageSize == nullptr)
            return -1;
        *image = nullptr;
        *imageSize = 0;
        if (frame == nullptr || inputKind != MMR_JPEG_INPUT_YUY2) {
            MmrTrace("jpeg: no frame or input kind %d is not YUY2\n", int(inputKind));
            return -1;
        }
        // Sizes below 16 round down to 0: there is no image to send for them.
        if (!ValidFrameSide(frameWidth) || !ValidFrameSide(frameHeight) || sourceWidth < 2 ||
            sourceHeight < 2) {
            MmrTrace("jpeg: cannot encode %dx%d as a %dx%d image\n", int(sourceWidth),
                     int(sourceHeight), int(frameWidth), int(frameHeight));
            return -1;
        }
        const uint64_t frameBytes = 2 * uint64_t(sourceWidth) * uint64_t(sourceHeight);
        if (frameLength < 0 || frameBytes > uint64_t(frameLength)) {
            MmrTrace("jpeg: sample of %d bytes is shorter than a %dx%d frame\n", int(frameLength),
                     int(sourceWidth), int(sourceHeight));
            return -1;
        }

        const size_t pixels = size_t(frameWidth) * size_t(frameHeight);
        const size_t capacity = pixels + pixels / 2;
        if (capacity > size_t(std::numeric_limits<LONG>::max()))
            return -1;

        const BYTE* picture = frame;
        const MmrJpegCompressor::RowSource scaling{&FillBand, this};
        const MmrJpegCompressor::RowSource* source = nullptr;
        if (frameWidth == sourceWidth && frameHeight == sourceHeight) {
            m_scaled.Release();
            m_scaler.Release();
        } else {
            // One scaled band at a time, never the whole scaled frame: it is converted into the
            // compressor's band while still in the cache, and no frame-sized buffer exists.
            if (!m_scaled.Reserve(2 * size_t(MMR_JPEG_BAND_ROWS) * size_t(frameWidth)) ||
                !m_scaler.Configure(sourceWidth, sourceHeight, frameWidth, frameHeight))
                return -1;
            m_scaling = frame;
            picture = nullptr;
            source = &scaling;
        }
        if (!m_output.Reserve(capacity) || !m_band.Reserve(MmrJpegRowBandBytes(frameWidth)))
            return -1;

        const size_t written =
            m_compressor.Compress(picture, 2 * size_t(frameWidth), frameWidth, frameHeight,
                                  m_output.Data(), capacity, m_band.Data(), source);
        if (written == 0)
            return -1;
        *image = m_output.Data();
        *imageSize = LONG(written);
        return 0;
    }

private:
    static void FillBand(void* context, LONG first, BYTE* const* yRows, BYTE* const* cbRows,
                         BYTE* const* crRows) {
        auto* self = static_cast<MmrJpegEncoderImpl*>(context);
        self->m_scaler.ScaleBand(self->m_scaling, first, yRows, cbRows, crRows,
                                 self->m_scaled.Data());
    }

    const MmrJpegAllocator m_allocator;
    const BYTE* m_scaling = nullptr;  // the frame being scaled, during Encode
    MmrJpegBuffer m_output;           // the latest image; grows, never shrinks
    MmrJpegBuffer m_scaled;           // one scaled band, only while frames need scaling
    MmrJpegBuffer m_band;             // the compressor's row band for the widest frame so far
    MmrYuy2Scaler m_scaler;
    MmrJpegCompressor m_compressor;
};

}  // namespace

const MmrJpegAllocator& MmrJpegDefaultAllocator() {
    // A static local lives until the program ends, so the returned reference stays good for every
    // encoder made from it.
    static const MmrJpegAllocator allocator{&MallocBlock, &FreeBlock, nullptr};
    return allocator;
}

MmrJpegEncoder* MmrCreateJpegEncoderWith(const MmrJpegAllocator& allocator) {
    auto* encoder = new (std::nothrow) MmrJpegEncoderImpl(allocator);
    // The delete also runs the compressor's destructor, which skips the library object when Init
    // never finished creating it.
    if (encoder != nullptr && !encoder->Init()) {
        delete encoder;
        return nullptr;
    }
    return encoder;
}

MmrJpegEncoder* MmrCreateJpegEncoder() {
    return MmrCreateJpegEncoderWith(MmrJpegDefaultAllocator());
}
