/*
 * Decodes a JPEG held in memory to packed RGB with libjpeg and writes such pictures as PPM.
 * Library errors leave through a long jump, so the work is split: DecodeJpegFrame owns the libjpeg
 * state and cleans it up, while Decompress holds the jump target and the calls that can fail.
 */
#include "client/jpeg_frame.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace mmr::client {
namespace {

// libjpeg reports errors through error_exit, which must not return: it jumps back to the
// decoder with the library's message.
struct ErrorManager {
    // Must stay the first member: libjpeg only knows this part, and OnError casts its address back
    // to the whole struct.
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void OnError(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void OnMessage(j_common_ptr) {}  // warnings are not the operator's concern

// Runs the decompressor; kept free of objects with destructors so that the jump back from
// OnError skips nothing that needs one.
bool Decompress(jpeg_decompress_struct* cinfo, ErrorManager* err, const uint8_t* data, size_t size,
                DecodedFrame* out, char* cause, size_t cause_size) {
    // Armed before any libjpeg call, since OnError may jump from each of them. It yields 0 at
    // first and 1 after a jump, when *out may already be partly filled.
    if (setjmp(err->jump) != 0) {
        std::snprintf(cause, cause_size, "not a decodable JPEG image: %s", err->message);
        return false;
    }
    jpeg_create_decompress(cinfo);
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(cinfo, TRUE);
    // Computed in 64 bits, as 40000x40000x3 would overflow 32. 4096x4096 needs 50331648 bytes and
    // passes; 8192x4096 needs 100663296 and is refused.
    const uint64_t bytes = static_cast<uint64_t>(cinfo->image_width) * cinfo->image_height * 3;
    if (cinfo->image_width == 0 || cinfo->image_height == 0 || bytes > kMaxDecodedBytes) {
        std::snprintf(cause, cause_size, "JPEG image of %ux%u pixels is beyond the %llu-byte bound",
                      cinfo->image_width, cinfo->image_height,
                      static_cast<unsigned long long>(kMaxDecodedBytes));
        return false;
    }
    // Takes effect only between reading the header and starting decompression. It gives three
    // bytes per pixel for grey images too, as the buffer size assumes.
    cinfo->out_color_space = JCS_RGB;
    jpeg_start_decompress(cinfo);
    out->width = static_cast<int32_t>(cinfo->output_width);
    out->height = static_cast<int32_t>(cinfo->output_height);
    out->rgb.resize(static_cast<size_t>(cinfo->output_width) * cinfo->output_height * 3);
    const size_t stride = static_cast<size_t>(cinfo->output_width) * 3;
    while (cinfo->output_scanline < cinfo->output_height) {
        // jpeg_read_scanlines advances output_scanline, which moves both the loop and this
        // address: at width 640, row 10 starts at byte 19200.
        JSAMPROW row = out->rgb.data() + cinfo->output_scanline * stride;
        jpeg_read_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

}  // namespace

bool DecodeJpegFrame(std::span<const uint8_t> jpeg, DecodedFrame* out, std::string* error) {
    if (jpeg.empty()) {
        *error = "empty JPEG frame";
        return false;
    }
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    // jpeg_destroy_decompress checks for a null memory manager, so the zeroing lets it run even if
    // creation failed.
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&err.base);
    // Replaced after jpeg_std_error, which fills in every handler.
    err.base.error_exit = OnError;
    err.base.output_message = OnMessage;
    err.message[0] = '\0';
    char cause[JMSG_LENGTH_MAX + 64] = {};
    bool ok = Decompress(&cinfo, &err, jpeg.data(), jpeg.size(), out, cause, sizeof cause);
    jpeg_destroy_decompress(&cinfo);
    if (!ok)
        *error = cause;
    return ok;
}

bool WritePpm(const std::string& path, const DecodedFrame& frame, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fprintf(f, "P6\n%d %d\n255\n", frame.width, frame.height);
    bool ok = std::fwrite(frame.rgb.data(), 1, frame.rgb.size(), f) == frame.rgb.size();
    // The close comes first in the expression so that it happens even after a short write; it also
    // flushes, so a full disk may show up only here.
    ok = std::fclose(f) == 0 && ok;
    if (!ok)
        *error = "cannot write " + path + ": " + std::strerror(errno);
    return ok;
}

}  // namespace mmr::client
