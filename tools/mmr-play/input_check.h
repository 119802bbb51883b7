// What mmr-play is asked to play, checked before any graph is built: a URL must be well
// formed with a scheme the player opens, a file must exist, be readable and hold streams
// libavformat can read. Each refusal names its cause; mmr-play exits 2 on one.
#pragma once

#include <cstdint>
#include <string>

namespace mmr::play {

struct InputInfo {
    bool is_url = false;
    std::string name;      // the path or URL as given
    int64_t duration = 0;  // 100-ns units; 0 when unknown (URLs)
    bool has_video = false;
    bool has_audio = false;
    int width = 0, height = 0;
    double fps = 0;
    std::string video_codec;  // libavcodec names, for the summary
    std::string audio_codec;
};

// True when `text` looks like a URL (a scheme followed by "://"), whether or not valid.
bool LooksLikeUrl(const std::string& text);

// Fills *info; false with the cause in *error.
bool CheckInput(const std::string& input, InputInfo* info, std::string* error);

}  // namespace mmr::play
