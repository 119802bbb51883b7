// JPEG frames as the renderer's encoder makes them, for feeding the client.
#pragma once

#include <cstdint>
#include <vector>

namespace mmr::client::testing {

// A YUY2 frame, dark in its top half and bright in its bottom half, encoded by the
// renderer's JPEG encoder; empty when that fails.
std::vector<uint8_t> JpegFrame(int32_t width, int32_t height);

// The VIDEO_FORMAT payload announcing such frames of this size (VIDEOINFOHEADER).
std::vector<uint8_t> JpegVideoFormat(int32_t width, int32_t height);

}  // namespace mmr::client::testing
