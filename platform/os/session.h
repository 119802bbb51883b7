// The terminal-services session of this process as the host build models it: the
// session's channel directory ($MMR_CHANNEL_DIR, else $XDG_RUNTIME_DIR/mmr, else
// /tmp/mmr-<uid>), which must be owned by the user and not writable by others.
#pragma once

#include <string>

namespace mmr::os {

// The channel directory path (not checked, not created).
std::string SessionChannelDirectory();

// Creates the directory (mode 0700) when it is missing and checks ownership and mode.
// false with a message naming the cause in *error when the directory is unusable.
bool PrepareSessionChannelDirectory(const std::string& dir, std::string* error);

}  // namespace mmr::os
