// The output folder: this user's own, and written by nobody else, so that no other user
// can plant a file or a symbolic link where mmr-play writes.
#pragma once

#include <string>

namespace mmr::play {

// Makes the folder when it is missing (mode 0755 less the umask, as mkdir -p does) and
// checks who owns the folder it names. false with a message naming the folder otherwise.
bool PrepareOutputFolder(const std::string& dir, std::string* error);

}  // namespace mmr::play
