// The built-in clip mmr-play plays when given no input: a few seconds of moving picture
// (MPEG-4 part 2, compressed) and a tone (16-bit PCM, raw) in an AVI file, made with
// libavcodec the first time it is needed and kept in the user's cache directory.
#pragma once

#include <string>

namespace mmr::play {

struct ClipRecipe {
    int width = 320, height = 240;
    int fps = 25;
    int seconds = 5;
    int sample_rate = 22050;
    std::string video_encoder = "mpeg4";  // libavcodec encoder name
    std::string audio_encoder = "pcm_s16le";
    std::string container = "avi";
    int64_t video_bit_rate = 800000;
    // Grain of this amplitude over the picture, new every frame: makes the encoder spend
    // its bit rate and the decoder work as on camera footage (0: none).
    int noise = 0;
};

// Writes a clip of the recipe to `path` (through a temporary file, so a half-made clip is
// never found); false with the cause in *error.
bool MakeClip(const ClipRecipe& recipe, const std::string& path, std::string* error);

// The path of the built-in clip, made first when it is not there yet. Its cache folder must
// be this user's own and private; *refused says when it is not (a folder someone else made
// or can write), as against a clip that could not be made.
bool BuiltinClip(std::string* path, std::string* error, bool* refused = nullptr);
// Makes `dir` (mode 0700) or checks that it is this user's, not a symbolic link, and not
// writable by others; an own folder readable by others is made private.
bool PrivateCacheFolder(const std::string& dir, std::string* error);

}  // namespace mmr::play
