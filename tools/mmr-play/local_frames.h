// The frames of a file's first video stream decoded here with libavcodec, as a local player
// would, converted to RGB the way the client converts the frames it saves: the reference
// the contact sheet puts beside what the client decoded.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "tools/mmr-play/png_io.h"

namespace mmr::play {

struct LocalFrame {
    Picture picture;
    int64_t pts = 0;  // 100-ns units from the stream's start
};

// Decodes frames [0, last of `wanted`] (frames before the stream's start not counted) and
// keeps those in `wanted`; false with the cause.
bool DecodeLocalFrames(const std::string& path, const std::set<int64_t>& wanted,
                       std::map<int64_t, LocalFrame>* out, std::string* error);

}  // namespace mmr::play
