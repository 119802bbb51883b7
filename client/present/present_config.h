// How mmr-client presents: its presentation options and their command-line form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/present/presentation_core.h"

namespace mmr::client::present {

struct PresentConfig {
    bool enabled = false;     // --present (implied by --window and --audio): play at the clock
    bool window = false;      // --window: show the video in a window
    bool audio = false;       // --audio: play the sound on SDL's audio device
    int32_t jitter_ms = 500;  // --jitter-ms N: media the client holds before it stops reading
    EndOfStreamMode end_mode = EndOfStreamMode::kPresented;  // --end-of-stream presented|immediate
};

// The option at args[i] when it is one of ours: returns the arguments it takes (1 or 2),
// 0 when it is not ours, -1 with the cause in *error when it is malformed. Takes "--x v"
// and "--x=v".
int ParsePresentOption(const std::vector<std::string>& args, size_t i, PresentConfig* config,
                       std::string* error);
std::string PresentUsage();

}  // namespace mmr::client::present
