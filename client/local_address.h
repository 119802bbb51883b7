// IPv4 text as the AV address check reads it, and which addresses belong to this machine
// (one of the AV address policy's choices, client/av_policy.h).
#pragma once

#include <cstdint>
#include <string>

namespace mmr::client {

// Parses strict dotted-decimal IPv4 text into network-order *addr; the whole text must be
// the address (no embedded NUL).
bool ParseIpv4(const std::string& text, uint32_t* addr);

// true for 127.0.0.0/8 and for every address configured on a local interface.
bool IsLocalIpv4(uint32_t addr);

}  // namespace mmr::client
