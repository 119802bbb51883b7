// Which codecs of a local file the host's splitters hand on, found before anything plays: a
// file none of whose streams can play is refused with the codec named and the supported
// ones listed, instead of a graph that cannot be rendered.
#pragma once

#include <string>
#include <vector>

namespace mmr::play {

// The codecs the splitters take, in words, as --help and the README list them.
extern const char* const kSupportedVideoCodecs;
extern const char* const kSupportedAudioCodecs;

struct CodecCheck {
    std::vector<std::string> unsupported;  // "video vp9", "audio flac"
    bool playable = true;                  // at least one stream plays
};

// Opens `file` and asks the splitters' own type rule of each audio and video stream. false
// only when the file cannot be opened (the input check reports that).
bool CheckCodecs(const std::string& file, CodecCheck* out);

// "the video codec vp9 is not supported (video: ...; audio: ...)".
std::string UnsupportedText(const CodecCheck& check);

}  // namespace mmr::play
