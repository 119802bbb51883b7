// The network address of the session's client: who may open the session's AV data
// connection from another host. Windows asks the terminal server; the host build has no
// such query and takes $MMR_CLIENT_ADDRESS, which a session's start script may set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mmr::os {

// An IPv4 (bytes 0 to 3) or IPv6 address.
struct IpAddress {
    int version = 0;  // 4 or 6; 0: none
    uint8_t bytes[16] = {};
};

// Whether two addresses name the same host; an IPv4-mapped IPv6 address (::ffff:a.b.c.d)
// is its IPv4 address.
bool SameIpAddress(const IpAddress& a, const IpAddress& b);
// Dotted decimal, or the IPv6 text form.
std::string IpAddressText(const IpAddress& a);

// Reads the terminal server's client address record (WTS_CLIENT_ADDRESS: uint32 address
// family, then 20 address bytes). IPv4 (family 2) sits in address bytes 2 to 5, IPv6
// (family 23) in bytes 2 to 17, both in network order after the two bytes a sockaddr
// keeps its port in. false for any other family or a record too short.
bool ParseWtsClientAddress(const uint8_t* record, size_t length, IpAddress* out);

// The address the session's client connects from; false with the reason in *why when it
// cannot be had.
bool SessionClientAddress(IpAddress* out, std::string* why);

}  // namespace mmr::os
