// The client's side of the JPEG frame path: decodes one frame (libjpeg-turbo) to RGB and
// writes it as a PPM image. Frames come from the server, so sizes are bounded before any
// pixel memory is taken.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/com/wintypes.h"

namespace mmr::client {

// MEDIASUBTYPE_MMRJPEG: the subtype under which the renderer announces its JPEG frames.
constexpr GUID kMmrJpegSubtype{
    0x4E497FB3, 0x3D78, 0x45EF, {0xA2, 0x67, 0xF0, 0xD5, 0xA2, 0xC0, 0x30, 0x80}};

// Largest decoded picture the client takes on: 64 Mi of RGB bytes.
constexpr uint64_t kMaxDecodedBytes = 64ull * 1024 * 1024;

struct DecodedFrame {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3, top row first
};

// false with the cause in *error for anything that is not a decodable JPEG image of a
// bounded size.
bool DecodeJpegFrame(std::span<const uint8_t> jpeg, DecodedFrame* out, std::string* error);

// Writes a binary PPM (P6); false with the cause.
bool WritePpm(const std::string& path, const DecodedFrame& frame, std::string* error);

}  // namespace mmr::client
