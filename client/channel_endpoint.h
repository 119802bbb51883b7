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

// The channel over loopback TCP, for servers whose sockets have no Unix-domain family (the
// Windows build under wine). Loopback only: the listener has no other way to keep other
// machines out. true when `endpoint` is "127.x.x.x:PORT" with PORT 0 to 65535.
bool ValidLoopbackEndpoint(const std::string& endpoint);
// Listens on such an endpoint; *bound gets the address as bound (PORT 0 becomes the port the
// system chose). Invalid fd and the cause in *error on failure.
UniqueFd ListenOnChannelTcp(const std::string& endpoint, std::string* bound, std::string* error);

}  // namespace mmr::client
