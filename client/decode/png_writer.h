// Writes a decoded picture as a PNG image (RGB, 8 bits a channel), with libavcodec's PNG
// encoder.
#pragma once

#include <string>

extern "C" {
#include <libavutil/frame.h>
}

namespace mmr::client {

// false with the cause in *error.
bool WritePng(const AVFrame& picture, const std::string& path, std::string* error);

}  // namespace mmr::client
