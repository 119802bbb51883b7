// Which addresses CONNECT_SOCKET may send the client to: the server the channel runs over,
// loopback, this machine's own addresses when the server is local, and what the
// configuration allows besides. Everything else is refused, so a server cannot aim the
// client's connections at other hosts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/api/mmr_client.h"

namespace mmr::client {

class AvAddressCheck {
public:
    // false with the cause in *error for an entry that is not IPv4 text (or A.B.C.D/BITS).
    bool Configure(const AvAddressPolicy& policy, std::string* error);
    // true when `addr` (network order) may be connected to; else false with the reason.
    bool Allows(uint32_t addr, std::string* why) const;

private:
    struct Range {
        uint32_t base = 0;  // host order
        uint32_t mask = 0;
    };
    bool loopback_ = true;
    bool local_ = false;
    std::vector<Range> ranges_;  // the server's address and the allowed ones
    std::string allowed_text_;   // for refusals: what is allowed
};

// Parses "A.B.C.D" or "A.B.C.D/BITS" (BITS 0 to 32) into a base (network order) and prefix.
bool ParseIpv4Range(const std::string& text, uint32_t* base, int* bits);

}  // namespace mmr::client
