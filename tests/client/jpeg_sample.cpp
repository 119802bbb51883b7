/*
 * Makes matching input for the client's video path: one function paints a two-tone picture and has
 * the renderer compress it, the other builds the media type record that announces pictures of that
 * size.
 */
#include "tests/client/jpeg_sample.h"

#include <cstring>
#include <memory>

#include "client/jpeg_frame.h"
#include "netserver/records.h"
#include "renderer/jpeg/jpeg_encoder.h"

namespace mmr::client::testing {

std::vector<uint8_t> JpegFrame(int32_t width, int32_t height) {
    std::vector<uint8_t> yuy2(static_cast<size_t>(width) * height * 2);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // Two bytes per pixel: in a picture 64 wide, x 3 of row 1 starts at (64 + 3) * 2 =
            // 134.
            uint8_t* p = &yuy2[(static_cast<size_t>(y) * width + x) * 2];
            p[0] = y < height / 2 ? 40 : 220;  // luma
            p[1] = 128;                        // neutral chroma
        }
    }
    std::unique_ptr<MmrJpegEncoder> encoder(MmrCreateJpegEncoder());
    BYTE* image = nullptr;
    LONG size = 0;
    if (!encoder ||
        encoder->Encode(yuy2.data(), static_cast<LONG>(yuy2.size()), MMR_JPEG_INPUT_YUY2, width,
                        height, width, height, &image, &size) != 0)
        return {};
    return std::vector<uint8_t>(image, image + size);
}

std::vector<uint8_t> JpegVideoFormat(int32_t width, int32_t height) {
    MmrMediaTypeRecord r;
    r.majortype =
        GUID{0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    r.subtype = kMmrJpegSubtype;
    // FORMAT_VideoInfo
    r.formattype =
        GUID{0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
    // In the 88-byte VIDEOINFOHEADER, bmiHeader starts at 48 and its 4-byte biSize comes first,
    // which puts biWidth at 52. Fields not written stay zero.
    r.format.assign(88, 0);
    std::memcpy(&r.format[52], &width, 4);   // bmiHeader.biWidth
    std::memcpy(&r.format[56], &height, 4);  // bmiHeader.biHeight
    return r.Encode();
}

}  // namespace mmr::client::testing
