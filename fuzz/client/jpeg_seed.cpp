// Writes a small baseline JPEG (16x8, RGB) to stdout: the seed of the JPEG frame targets.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

int main() {
    constexpr int kWidth = 16, kHeight = 8;
    std::vector<unsigned char> rgb(kWidth * kHeight * 3);
    // The pattern wraps modulo 256 as it is narrowed to a byte: index 36 gives 252, index 37 gives
    // 259, stored as 3.
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<unsigned char>(i * 7);
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // A null buffer makes the library allocate one with malloc and grow it; out and size are final
    // only after jpeg_finish_compress.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = kWidth;
    c.image_height = kHeight;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 50, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = &rgb[c.next_scanline * kWidth * 3];
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fwrite(out, 1, size, stdout);
    // jpeg_destroy_compress leaves the output buffer to the caller, so it is freed here, after the
    // write.
    std::free(out);
    return 0;
}
