// mmr-play --channel-dir: one play through a client that already listens, with the channel
// relayed and watched, the server's view printed and a verdict on the client.
#pragma once

#include "tools/mmr-play/input_check.h"
#include "tools/mmr-play/options.h"
#include "tools/mmr-play/session_dir.h"

namespace mmr::play {

// Plays `input` in `session` through the client on options.channel_dir; the exit code.
int RunChannelPlay(const PlayOptions& options, const InputInfo& input, const SessionDir& session);

}  // namespace mmr::play
