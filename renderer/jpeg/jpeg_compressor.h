// One libjpeg-turbo compressor fed through its raw-data interface, writing into a fixed
// buffer. Library errors come back as a failed Compress (never an exit), and the compressor
// stays usable for the next image.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "platform/com/wintypes.h"

// Sets every stream parameter of a frame on a compressor in its start state: baseline 8-bit
// YCbCr, Y 2x2 / Cb 1x1 / Cr 1x1, the standard tables at quality 75, the standard Huffman
// tables, no restart interval, a JFIF 1.02 header with aspect-ratio density 1x1, raw input.
void MmrJpegSetFrameParameters(j_compress_ptr cinfo, JDIMENSION width, JDIMENSION height);

class MmrJpegCompressor {
public:
    MmrJpegCompressor() = default;
    ~MmrJpegCompressor();
    MmrJpegCompressor(const MmrJpegCompressor&) = delete;
    MmrJpegCompressor& operator=(const MmrJpegCompressor&) = delete;

    // Creates the libjpeg object; false when the library cannot.
    bool Init();

    // Makes the image's rows first .. first + 15 itself, straight into the row band (16 Y
    // rows of width bytes, 8 Cb and 8 Cr rows of width / 2), in place of a YUY2 image: a
    // producer such as the scaler then writes each band while the compressor is about to
    // read it, and no whole picture passes through memory.
    struct RowSource {
        void (*fill)(void* context, LONG first, BYTE* const* yRows, BYTE* const* cbRows,
                     BYTE* const* crRows);
        void* context;
    };

    // Encodes a width x height YUY2 image (rows `stride` bytes apart; both sizes multiples of
    // 16) into out; with a source, the source makes the rows and yuy2 is not read. band is
    // scratch of MmrJpegRowBandBytes(width) bytes. Returns the image's size, or 0 when it
    // does not fit into `capacity` bytes or the library fails.
    size_t Compress(const BYTE* yuy2, size_t stride, LONG width, LONG height, BYTE* out,
                    size_t capacity, BYTE* band, const RowSource* source = nullptr);

private:
    struct ErrorManager {
        jpeg_error_mgr pub;
        std::jmp_buf jump;
    };
    // Accepts bytes up to the buffer's end and fails the image past it.
    struct FixedDestination {
        jpeg_destination_mgr pub;
        BYTE* buffer;
        size_t capacity;
        bool overflowed;
    };

    static void ErrorExit(j_common_ptr cinfo);
    static void OutputMessage(j_common_ptr cinfo);
    static void InitDestination(j_compress_ptr cinfo);
    static boolean EmptyOutputBuffer(j_compress_ptr cinfo);
    static void TermDestination(j_compress_ptr cinfo);

    // The libjpeg calls for one image; leaves by longjmp on any library error.
    void Run(const BYTE* yuy2, size_t stride, LONG width, LONG height, BYTE* band,
             const RowSource* source);
    void TraceFailure();

    jpeg_compress_struct m_cinfo{};
    ErrorManager m_error{};
    FixedDestination m_destination{};
    bool m_created = false;
};
