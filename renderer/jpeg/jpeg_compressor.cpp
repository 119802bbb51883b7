/*
 * Produces one JPEG image at a time in a caller's fixed buffer, handing libjpeg bands of 16 rows
 * that are already split into subsampled planes. Init has to succeed once before the first
 * Compress. Compress records the output buffer, sets the jump target and lets Run set the
 * parameters, fill each band and write it. The library reaches the output through the destination
 * callbacks, and a library error, a full buffer included, jumps from ErrorExit back into the Init
 * or Compress that was running.
 */
#include "renderer/jpeg/jpeg_compressor.h"

#include <jerror.h>

#include "platform/os/trace.h"
#include "renderer/jpeg/yuy2_row_band.h"

void MmrJpegSetFrameParameters(j_compress_ptr cinfo, JDIMENSION width, JDIMENSION height) {
    cinfo->image_width = width;
    cinfo->image_height = height;
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_YCbCr;
    // This call reads in_color_space and resets the coding parameters, so the input description
    // comes before it and the overrides after it.
    jpeg_set_defaults(cinfo);
    jpeg_set_colorspace(cinfo, JCS_YCbCr);
    // Luma at 2x2 makes an MCU 16x16 pixels, so one MCU row takes exactly one band: 16 Y rows and
    // 8 of each chroma.
    cinfo->comp_info[0].h_samp_factor = 2;
    cinfo->comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) {
        cinfo->comp_info[c].h_samp_factor = 1;
        cinfo->comp_info[c].v_samp_factor = 1;
    }
    // The standard luminance and chrominance tables scaled for quality 75, kept baseline.
    jpeg_set_quality(cinfo, 75, TRUE);
    cinfo->optimize_coding = FALSE;  // the standard Huffman tables, as jpeg_set_defaults put them
    cinfo->arith_code = FALSE;
    cinfo->restart_interval = 0;
    cinfo->restart_in_rows = 0;
    cinfo->smoothing_factor = 0;
    cinfo->dct_method = JDCT_ISLOW;
    cinfo->write_JFIF_header = TRUE;
    cinfo->JFIF_major_version = 1;
    cinfo->JFIF_minor_version = 2;
    cinfo->density_unit = 0;
    cinfo->X_density = 1;
    cinfo->Y_density = 1;
    cinfo->write_Adobe_marker = FALSE;
    cinfo->raw_data_in = TRUE;
}

MmrJpegCompressor::~MmrJpegCompressor() {
    if (m_created)
        jpeg_destroy_compress(&m_cinfo);
}

bool MmrJpegCompressor::Init() {
    // The error manager goes in before jpeg_create_compress, which can already fail.
    m_cinfo.err = jpeg_std_error(&m_error.pub);
    m_error.pub.error_exit = &ErrorExit;
    m_error.pub.output_message = &OutputMessage;
    if (setjmp(m_error.jump) != 0) {
        // m_created is still false here, so the destructor does not destroy the object again.
        jpeg_destroy_compress(&m_cinfo);
        return false;
    }
    jpeg_create_compress(&m_cinfo);
    m_created = true;
    m_destination.pub.init_destination = &InitDestination;
    m_destination.pub.empty_output_buffer = &EmptyOutputBuffer;
    m_destination.pub.term_destination = &TermDestination;
    // Set after creation, because jpeg_create_compress clears the structure.
    m_cinfo.dest = &m_destination.pub;
    return true;
}

size_t MmrJpegCompressor::Compress(const BYTE* yuy2, size_t stride, LONG width, LONG height,
                                   BYTE* out, size_t capacity, BYTE* band,
                                   const RowSource* source) {
    m_destination.buffer = out;
    m_destination.capacity = capacity;
    m_destination.overflowed = false;
    // Nothing below keeps a local across the jump: the members carry the state.
    if (setjmp(m_error.jump) != 0) {
        TraceFailure();
        // Returns the object to its start state but keeps it alive for the next image.
        jpeg_abort_compress(&m_cinfo);
        return 0;
    }
    Run(yuy2, stride, width, height, band, source);
    return m_destination.capacity - m_destination.pub.free_in_buffer;
}

void MmrJpegCompressor::Run(const BYTE* yuy2, size_t stride, LONG width, LONG height, BYTE* band,
                            const RowSource* source) {
    MmrJpegSetFrameParameters(&m_cinfo, JDIMENSION(width), JDIMENSION(height));

    JSAMPROW yRows[MMR_JPEG_BAND_ROWS];
    JSAMPROW cbRows[MMR_JPEG_BAND_ROWS / 2];
    JSAMPROW crRows[MMR_JPEG_BAND_ROWS / 2];
    const size_t chromaWidth = size_t(width) / 2;
    // For width 640, Cb starts at 10240 and Cr at 12800, and the band ends at 15360 bytes.
    BYTE* cb = band + size_t(MMR_JPEG_BAND_ROWS) * size_t(width);
    BYTE* cr = cb + size_t(MMR_JPEG_BAND_ROWS / 2) * chromaWidth;
    for (LONG r = 0; r < MMR_JPEG_BAND_ROWS; ++r)
        yRows[r] = band + size_t(r) * size_t(width);
    for (LONG r = 0; r < MMR_JPEG_BAND_ROWS / 2; ++r) {
        cbRows[r] = cb + size_t(r) * chromaWidth;
        crRows[r] = cr + size_t(r) * chromaWidth;
    }
    JSAMPARRAY planes[3] = {yRows, cbRows, crRows};

    // TRUE writes all the tables again, so each image decodes on its own.
    jpeg_start_compress(&m_cinfo, TRUE);
    for (LONG row = 0; row < height; row += MMR_JPEG_BAND_ROWS) {
        if (source != nullptr)
            source->fill(source->context, row, yRows, cbRows, crRows);
        else
            MmrYuy2ToRowBand(yuy2 + size_t(row) * stride, stride, width, yRows, cbRows, crRows);
        // The row count returned needs no check: the destination never suspends, it jumps out when
        // full.
        jpeg_write_raw_data(&m_cinfo, planes, MMR_JPEG_BAND_ROWS);
    }
    // Flushes the last coded bytes and the end marker, so it too can overflow the buffer.
    jpeg_finish_compress(&m_cinfo);
}

void MmrJpegCompressor::TraceFailure() {
    if (m_destination.overflowed) {
        MmrTrace("jpeg: image larger than its %zu-byte buffer\n", m_destination.capacity);
        return;
    }
    char message[JMSG_LENGTH_MAX];
    m_error.pub.format_message(reinterpret_cast<j_common_ptr>(&m_cinfo), message);
    MmrTrace("jpeg: %s\n", message);
}

void MmrJpegCompressor::ErrorExit(j_common_ptr cinfo) {
    // The cast holds because pub is the first member of ErrorManager.
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void MmrJpegCompressor::OutputMessage(j_common_ptr) {
    // Warnings and trace messages are not printed: a filter in a player has no console.
}

void MmrJpegCompressor::InitDestination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<FixedDestination*>(cinfo->dest);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = dest->capacity;
}

boolean MmrJpegCompressor::EmptyOutputBuffer(j_compress_ptr cinfo) {
    // The buffer is full and does not grow: the image is too large for it.
    reinterpret_cast<FixedDestination*>(cinfo->dest)->overflowed = true;
    // Does not return, since ErrorExit jumps.
    ERREXIT(cinfo, JERR_BUFFER_SIZE);
    return FALSE;
}

// Nothing to flush: the bytes are already in the caller's buffer, and Compress derives the size
// from free_in_buffer.
void MmrJpegCompressor::TermDestination(j_compress_ptr) {}
