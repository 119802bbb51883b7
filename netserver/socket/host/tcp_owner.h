// Who owns the other end of a local TCP connection: the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) looked up by the connection's four addresses and ports.
#pragma once

#include <cstdint>
#include <string>

#include "netserver/socket/socket.h"

namespace mmr {

// The uid that owns the connecting socket of `peer` (our accepted connection, seen from
// our side), when that socket lives on this machine and is still connected. false with
// the reason in *why otherwise: an unknown owner is never taken for anyone's.
bool MmrTcpPeerOwner(const MmrAvPeer& peer, uint32_t* uid, std::string* why);

}  // namespace mmr
