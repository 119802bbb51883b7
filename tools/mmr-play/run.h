// mmr-play from its parsed command line to its exit code: the input checked, the private
// session made, the client started, the clip played (twice with --compare-local), the
// pictures drawn and the summary printed.
#pragma once

#include "tools/mmr-play/options.h"

namespace mmr::play {

constexpr int kExitPlayed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;

int RunPlay(const PlayOptions& options);

}  // namespace mmr::play
