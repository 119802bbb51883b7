// Where the JPEG encoder takes its memory from. Production uses malloc/free; tests inject
// their own hook to count and fail allocations.
#pragma once

#include <cstddef>

#include "renderer/jpeg/jpeg_encoder.h"

// What a block is for, so that a hook can tell the buffers apart.
enum class MmrJpegBlock {
    Output,      // the JPEG image: 1.5 bytes per frame pixel, grows and never shrinks
    Scaling,     // 16 rows of the frame scaled to the frame size (YUY2, 2 bytes per pixel)
    ScaleTable,  // the scaler's per-column and per-row taps and its row of vertical sums
    RowBand,     // 16 rows of Y and 8 of Cb and Cr handed to the compressor per call
};

struct MmrJpegAllocator {
    // Returns none when it cannot allocate.
    void* (*allocate)(void* context, MmrJpegBlock kind, size_t bytes);
    void (*release)(void* context, MmrJpegBlock kind, void* block);
    void* context;
};

// The malloc/free hook that MmrCreateJpegEncoder uses.
const MmrJpegAllocator& MmrJpegDefaultAllocator();

// MmrCreateJpegEncoder with every buffer taken from `allocator`, which must outlive the
// encoder.
MmrJpegEncoder* MmrCreateJpegEncoderWith(const MmrJpegAllocator& allocator);

// One block from an allocator; released when it goes or when it is replaced.
class MmrJpegBuffer {
public:
    MmrJpegBuffer(const MmrJpegAllocator& allocator, MmrJpegBlock kind)
        : m_allocator(allocator), m_kind(kind) {}
    ~MmrJpegBuffer() { Release(); }
    MmrJpegBuffer(const MmrJpegBuffer&) = delete;
    MmrJpegBuffer& operator=(const MmrJpegBuffer&) = delete;

    // Replaces the block by one of exactly `bytes` unless it already holds that many.
    // False (and no block) when the allocation fails.
    bool Reserve(size_t bytes) {
        if (m_data != nullptr && m_capacity >= bytes)
            return true;
        Release();
        m_data =
            static_cast<unsigned char*>(m_allocator.allocate(m_allocator.context, m_kind, bytes));
        if (m_data == nullptr)
            return false;
        m_capacity = bytes;
        return true;
    }
    void Release() {
        if (m_data != nullptr)
            m_allocator.release(m_allocator.context, m_kind, m_data);
        m_data = nullptr;
        m_capacity = 0;
    }
    unsigned char* Data() const { return m_data; }
    size_t Capacity() const { return m_capacity; }

private:
    const MmrJpegAllocator& m_allocator;
    MmrJpegBlock m_kind;
    unsigned char* m_data = nullptr;
    size_t m_capacity = 0;
};
