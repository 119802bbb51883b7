// Comparing, printing and parsing client addresses: the same in both builds.
#include "platform/os/client_address.h"

#include <cstdio>
#include <cstring>

namespace mmr::os {

namespace {

// The record uses Windows numbering in both builds, so the local AF_INET6, which is 10 on Linux,
// would not do here.
constexpr uint32_t kWtsFamilyIpv4 = 2;   // AF_INET on Windows
constexpr uint32_t kWtsFamilyIpv6 = 23;  // AF_INET6 on Windows
// Four family bytes and twenty address bytes.
constexpr size_t kWtsRecordSize = 24;

// The IPv4 address inside an IPv4-mapped IPv6 address, or the address itself.
IpAddress Unmapped(const IpAddress& a) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (a.version != 6 || std::memcmp(a.bytes, kMapped, sizeof kMapped) != 0)
        return a;
    IpAddress v4;
    v4.version = 4;
    std::memcpy(v4.bytes, a.bytes + 12, 4);
    return v4;
}

}  // namespace

bool SameIpAddress(const IpAddress& a, const IpAddress& b) {
    const IpAddress x = Unmapped(a);
    const IpAddress y = Unmapped(b);
    // Two absent addresses do not match, so a missing address never equals anything.
    if (x.version == 0 || x.version != y.version)
        return false;
    return std::memcmp(x.bytes, y.bytes, x.version == 4 ? 4 : 16) == 0;
}

std::string IpAddressText(const IpAddress& a) {
    char text[64] = {};
    if (a.version == 4) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", a.bytes[0], a.bytes[1], a.bytes[2],
                      a.bytes[3]);
        return text;
    }
    if (a.version != 6)
        return "(no address)";
    // Full form, without shortening: enough for a trace line.
    std::string out;
    for (int i = 0; i < 16; i += 2) {
        // Each byte pair becomes one hex group without leading zeros: 0x0d, 0xb8 prints as "db8"
        // and 0x00, 0x01 as "1".
        std::snprintf(text, sizeof text, "%s%x", i == 0 ? "" : ":",
                      static_cast<unsigned>(a.bytes[i] << 8 | a.bytes[i + 1]));
        out += text;
    }
    return out;
}

// *out is assigned only on success; on false it keeps its former value.
bool ParseWtsClientAddress(const uint8_t* record, size_t length, IpAddress* out) {
    if (record == nullptr || length < kWtsRecordSize)
        return false;
    // The family is little-endian, unlike the address: 17 00 00 00 in hex reads as 23. The top
    // byte is widened to unsigned first because shifting it as an int could reach the sign bit.
    const uint32_t family = static_cast<uint32_t>(record[0]) | record[1] << 8 | record[2] << 16 |
                            static_cast<uint32_t>(record[3]) << 24;
    const uint8_t* address = record + 4;
    IpAddress a;
    if (family == kWtsFamilyIpv4) {
        a.version = 4;
        // Address bytes 0 and 1 are the port's place. IPv6 ends at record byte 21, within the
        // length checked above.
        std::memcpy(a.bytes, address + 2, 4);
    } else if (family == kWtsFamilyIpv6) {
        a.version = 6;
        std::memcpy(a.bytes, address + 2, 16);
    } else {
        return false;
    }
    *out = a;
    return true;
}

}  // namespace mmr::os
