// Socket addresses as the peer checks and trace lines read them: the same in both builds.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "netserver/socket/socket.h"

namespace mmr {

// Decodes a stored sockaddr into IP version, address bytes and host-order port, accepting a family
// only when the stored length covers that family's structure; the text form is built on that
// decoding, so both recognise the same addresses.
bool MmrSocketAddressIp(const MmrPeerAddress& address, os::IpAddress* ip, uint16_t* port) {
    const auto* sa = reinterpret_cast<const sockaddr*>(address.bytes);
    if (address.length >= sizeof(sockaddr_in) && sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ip->version = 4;
        // Fills only the first four bytes, left in network order; the port alone is converted.
        std::memcpy(ip->bytes, &in->sin_addr, 4);
        *port = ntohs(in->sin_port);
        return true;
    }
    if (address.length >= sizeof(sockaddr_in6) && sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ip->version = 6;
        std::memcpy(ip->bytes, &in6->sin6_addr, 16);
        *port = ntohs(in6->sin6_port);
        return true;
    }
    return false;
}

std::string MmrSocketAddressText(const MmrPeerAddress& address) {
    os::IpAddress ip;
    uint16_t port = 0;
    if (!MmrSocketAddressIp(address, &ip, &port))
        return "(unknown address)";
    const std::string host = os::IpAddressText(ip);
    // IPv6 text has colons of its own, so the brackets keep the port separable.
    return (ip.version == 6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace mmr
