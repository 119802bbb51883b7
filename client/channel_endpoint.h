// The client side of the host command channel: a Unix-domain stream socket listening on
// <session channel dir>/MMRVDX, which the server's channel open connects to.
#pragma once

#include <string>

#include "client/fd_io.h"

namespace mmr::client {

constexpr const char* kChannelName = "MMRVDX";

// Prepares `dir` (created 0700 when missing, must be ours and not writable by others) and
// listens on dir/MMRVDX. A stale socket file that nobody listens on is replaced; a live
// endpoint or any other kind of file is left alone and reported. Invalid fd and the cause in
// *error on failure.
UniqueFd ListenOnChannelEndpoint(const std::string& dir, std::string* path, std::string* error);

}  // namespace mmr::client
