// The command channel over TCP, for checking a client's channel end that listens on a TCP
// port (a virtual-channel plug-in behind a bridge, or mmr-client --channel-tcp). Raw
// records both ways, as on every other transport.
#pragma once

#include <memory>
#include <string>

#include "netserver/channel/channel.h"
#include "netserver/socket/socket.h"

namespace mmr::linkcheck {

// Splits "HOST:PORT" ("[v6]:PORT" for an IPv6 literal); false when it is not that form.
bool ParseHostPort(const std::string& text, std::string* host, std::string* port);

// Connects to HOST:PORT; nullptr with a message in *error. The channel takes an AV
// connection only from the host its own peer is on.
std::unique_ptr<MmrChannel> OpenTcpChannel(const std::string& host, const std::string& port,
                                           std::string* error);

// Whether `peer` (an accepted AV connection) has the address of `channel_peer`, ports aside.
bool SameHost(const MmrPeerAddress& peer, const MmrPeerAddress& channel_peer);

}  // namespace mmr::linkcheck
