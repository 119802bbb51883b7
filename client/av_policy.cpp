/*
 * Decides whether an AV address may be connected to. Configure turns the policy into flags and a
 * list of masked ranges, and must run before Allows, which compares each address with them in host
 * order.
 */
#include "client/av_policy.h"

#include <arpa/inet.h>

#include "client/local_address.h"

namespace mmr::client {

// Without a slash the prefix is 32, and substr with npos takes the whole text. The base is
// returned as written, not masked.
bool ParseIpv4Range(const std::string& text, uint32_t* base, int* bits) {
    const size_t slash = text.find('/');
    *bits = 32;
    if (slash != std::string::npos) {
        const std::string b = text.substr(slash + 1);
        // At most two digits, so stoi can neither throw nor overflow.
        if (b.empty() || b.size() > 2 || b.find_first_not_of("0123456789") != std::string::npos)
            return false;
        *bits = std::stoi(b);
        if (*bits > 32)
            return false;
    }
    return ParseIpv4(text.substr(0, slash), base);
}

// Starts afresh on each call and stops at the first bad entry.
bool AvAddressCheck::Configure(const AvAddressPolicy& policy, std::string* error) {
    loopback_ = policy.loopback;
    local_ = policy.local_addresses;
    ranges_.clear();
    std::vector<std::string> parts;
    if (loopback_)
        parts.push_back("loopback");
    if (local_)
        parts.push_back("this machine's addresses");
    auto add = [&](const std::string& text, const char* what) {
        uint32_t base = 0;
        int bits = 0;
        if (!ParseIpv4Range(text, &base, &bits)) {
            *error = std::string(what) + " '" + text + "' is not an IPv4 address (A.B.C.D[/BITS])";
            return false;
        }
        const uint32_t mask = bits == 0 ? 0 : ~0u << (32 - bits);
        ranges_.push_back(Range{ntohl(base) & mask, mask});
        parts.push_back(text);
        return true;
    };
    if (!policy.server_address.empty() && !add(policy.server_address, "the server address"))
        return false;
    for (const std::string& a : policy.allow) {
        if (!add(a, "the allowed AV address"))
            return false;
    }
    allowed_text_.clear();
    for (const std::string& p : parts)
        allowed_text_ += (allowed_text_.empty() ? "" : ", ") + p;
    return true;
}

bool AvAddressCheck::Allows(uint32_t addr, std::string* why) const {
    const uint32_t host = ntohl(addr);
    if (loopback_ && (host >> 24) == 127)
        return true;
    for (const Range& r : ranges_) {
        if ((host & r.mask) == r.base)
            return true;
    }
    if (local_ && IsLocalIpv4(addr))
        return true;
    *why = local_ && ranges_.empty() ? "not an address of this machine"
                                     : "not an allowed address (allowed: " +
                                           (allowed_text_.empty() ? "none" : allowed_text_) + ")";
    return false;
}

}  // namespace mmr::client
