// The client's JPEG frame decoder (libjpeg-turbo behind DecodeJpegFrame): a frame from the
// server must decode to a picture of the announced size or be refused with a cause.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "client/jpeg_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mmr::client::DecodedFrame frame;
    std::string error;
    if (!mmr::client::DecodeJpegFrame(std::span<const uint8_t>(data, size), &frame, &error)) {
        if (error.empty()) {
            std::fprintf(stderr, "client JPEG: refused without a cause\n");
            std::abort();
        }
        return 0;
    }
    const uint64_t bytes = static_cast<uint64_t>(frame.width) * frame.height * 3;
    if (frame.width <= 0 || frame.height <= 0 || frame.rgb.size() != bytes ||
        bytes > mmr::client::kMaxDecodedBytes) {
        std::fprintf(stderr, "client JPEG: %dx%d picture with %zu bytes\n", frame.width,
                     frame.height, frame.rgb.size());
        std::abort();
    }
    return 0;
}
