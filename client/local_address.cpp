#include "client/local_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace mmr::client {

bool ParseIpv4(const std::string& text, uint32_t* addr) {
    // inet_pton reads a C string: text cut at an embedded NUL would pass as its prefix.
    if (text.find('\0') != std::string::npos)
        return false;
    in_addr a{};
    // inet_pton takes only the four-part dotted-decimal form (no octal, hex or short forms).
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    *addr = a.s_addr;
    return true;
}

bool IsLocalIpv4(uint32_t addr) {
    if ((ntohl(addr) >> 24) == 127)
        return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            found = sin->sin_addr.s_addr == addr;
        }
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace mmr::client
