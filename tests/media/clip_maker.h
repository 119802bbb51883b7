// Test clips made on the spot with libavcodec's encoders and libavformat's muxers: a moving
// pattern and a tone, small and short, so no media file is kept in the repository. Frame n
// has luma 32 + T(x + y + 3n) at (x, y), T rising from 0 to 191 and falling back over 384,
// chroma close to grey.
#pragma once

#include <string>

namespace mmr::test {

struct ClipSpec {
    std::string container;   // libavformat muxer: "asf", "avi", "mp4", "mpeg", "mpegts", ...
    std::string video;       // encoder name; empty: no video
    std::string audio;       // encoder name; empty: no audio
    std::string extraVideo;  // a second video stream with this encoder; empty: none
    int width = 96, height = 64;
    int fps = 25;
    int seconds = 1;
    int sampleRate = 22050;
    int channels = 1;
};

// Writes the clip to `path`; false with the cause in *error.
bool MakeClip(const ClipSpec& spec, const std::string& path, std::string* error);

}  // namespace mmr::test
