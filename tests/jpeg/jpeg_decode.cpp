/*
 * Decodes a JPEG held in memory with libjpeg and turns the library's fatal errors into a false
 * return. DecodeYCbCr sets the jump target, then Decode makes the library calls; on a fatal error
 * ErrorExit saves the message and jumps back to where the decompressor is destroyed.
 */
#include "tests/jpeg/jpeg_decode.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace {

// pub must stay the first member: the library holds a pointer to it, which ErrorExit casts back to
// the whole struct.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void ErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    cinfo->err->format_message(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// An error can longjmp out of here midway without running destructors, so locals must stay
// trivially destructible.
void Decode(jpeg_decompress_struct* cinfo, const uint8_t* data, size_t size, DecodedImage* image) {
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(cinfo, TRUE);
    cinfo->out_color_space = JCS_YCbCr;
    jpeg_start_decompress(cinfo);
    image->width = int(cinfo->output_width);
    image->height = int(cinfo->output_height);
    image->pixels.assign(size_t(image->width) * image->height * 3, 0);
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = image->pixels.data() + size_t(cinfo->output_scanline) * image->width * 3;
        jpeg_read_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_decompress(cinfo);
}

}  // namespace

bool DecodeYCbCr(const uint8_t* data, size_t size, DecodedImage* image, std::string* error) {
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = &ErrorExit;
    jpeg_create_decompress(&cinfo);
    if (setjmp(err.jump) != 0) {
        *error = err.message;
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    Decode(&cinfo, data, size, image);
    jpeg_destroy_decompress(&cinfo);
    return true;
}
