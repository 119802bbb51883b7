// Socket addresses as trace lines show them: the same text in both builds.
#include "netserver/socket/socket.h"

namespace mmr {

std::string MmrSocketAddressText(const MmrPeerAddress& address) {
    os::IpAddress ip;
    uint16_t port = 0;
    if (!MmrSocketAddressIp(address, &ip, &port))
        return "(unknown address)";
    const std::string host = os::IpAddressText(ip);
    return (ip.version == 6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace mmr
