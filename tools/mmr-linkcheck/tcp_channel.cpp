/*
 * Carries the link check's channel over a TCP connection instead of a local endpoint.
 * ParseHostPort splits the user's text, OpenTcpChannel resolves and connects, and the TcpChannel
 * it returns owns the socket and remembers the address it reached. That address later decides,
 * through SameHost, whether an AV connection comes from the same client. Close only shuts the
 * connection down and marks it closed; the descriptor itself is released by the destructor.
 */
#include "tools/mmr-linkcheck/tcp_channel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mmr::linkcheck {
namespace {

// Must outlive any Read or Write still running, as the destructor closes the descriptor they use.
class TcpChannel : public MmrChannel {
public:
    TcpChannel(int fd, const MmrPeerAddress& peer) : fd_(fd), peer_(peer) {}
    ~TcpChannel() override { ::close(fd_); }

    // Loops until all bytes are handed to the socket, since send may take only part of them. On
    // failure some of the data may already have gone out.
    bool Write(const uint8_t* data, size_t length, int* error) override {
        size_t done = 0;
        while (done < length) {
            pollfd p{fd_, POLLOUT, 0};
            // Each pass waits afresh, so a slow client that keeps taking bytes is not timed out
            // for the total time.
            const int r = ::poll(&p, 1, static_cast<int>(stall_ms_));
            if (r == 0) {
                *error = ETIMEDOUT;  // the client takes nothing any more
                return false;
            }
            if (r < 0 && errno == EINTR)
                continue;
            // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE
            // would by default end the process. Other poll errors and a hang-up also come through
            // here, so that send supplies the errno.
            const ssize_t n = ::send(fd_, data + done, length - done, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                *error = n < 0 ? errno : EPIPE;
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // A plain field, unlike closed_, so it must not be changed while another thread is in Write.
    void SetWriteStallLimit(uint32_t ms) override { stall_ms_ = ms; }

    // Collects bytes until `length` is reached or the stream ends. If 10 are wanted and the client
    // ends the stream after 4, the result is Ok with *got at 4, and the next call gives Eof;
    // callers must check *got.
    MmrReadStatus Read(uint8_t* data, size_t length, size_t* got, int* error) override {
        *got = 0;
        while (*got < length) {
            const ssize_t n = ::recv(fd_, data + *got, length - *got, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *error = errno;
                // Tells a read that failed after our own Close from a fault on the connection.
                return closed_ ? MmrReadStatus::InvalidHandle : MmrReadStatus::Error;
            }
            if (n == 0)
                break;
            *got += static_cast<size_t>(n);
        }
        // After the shutdown in Close, recv returns 0 as at a normal end of stream; this test
        // keeps that from being reported as Eof.
        if (closed_)
            return MmrReadStatus::InvalidHandle;
        // A request for zero bytes is Ok, not Eof.
        return *got == 0 && length > 0 ? MmrReadStatus::Eof : MmrReadStatus::Ok;
    }

    void Close() override {
        // Set before the shutdown, so that a Read woken by it already sees the flag.
        closed_ = true;
        ::shutdown(fd_, SHUT_RDWR);
    }

    // The channel's peer is the client: its AV connection comes from that host.
    bool IsClientPeer(const MmrAvPeer& peer, std::string* why) override {
        // Only the hosts are compared, as the AV connection has a port of its own.
        if (SameHost(peer.remote, peer_))
            return true;
        *why = MmrSocketAddressText(peer.remote) + " is not the channel's peer " +
               MmrSocketAddressText(peer_);
        return false;
    }

private:
    const int fd_;
    const MmrPeerAddress peer_;
    uint32_t stall_ms_ = kMmrChannelWriteStallMs;
    std::atomic<bool> closed_{false};
};

}  // namespace

// Accepts "name:5000" and "[::1]:5000", the latter giving the host without brackets. The port
// stays text, as getaddrinfo takes it. The outputs may be written even when the result is false.
bool ParseHostPort(const std::string& text, std::string* host, std::string* port) {
    size_t colon = std::string::npos;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        *host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        if (colon == std::string::npos || colon == 0)
            return false;
        *host = text.substr(0, colon);
        if (host->find(':') != std::string::npos)
            return false;  // an IPv6 literal needs its brackets
    }
    *port = text.substr(colon + 1);
    char* end = nullptr;
    const long p = std::strtol(port->c_str(), &end, 10);
    // An empty port also leaves `end` at the terminator, hence its own test; "80x" fails on *end,
    // and 0 and 65536 on the range.
    return !host->empty() && !port->empty() && *end == '\0' && p > 0 && p <= 65535;
}

// Tries the resolved addresses in order and keeps the first that connects. On failure it returns
// null, and `error` names the endpoint and the last connect error.
std::unique_ptr<MmrChannel> OpenTcpChannel(const std::string& host, const std::string& port,
                                           std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        *error = "channel endpoint " + host + ":" + port + ": " + ::gai_strerror(rc);
        return nullptr;
    }
    std::string why = "no address";
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            // Without TCP_NODELAY, small writes could be held back until earlier data is
            // acknowledged.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            MmrPeerAddress peer;
            // Copied before freeaddrinfo, which frees the memory ai_addr points to.
            std::memcpy(peer.bytes, ai->ai_addr,
                        std::min(sizeof peer.bytes, size_t{ai->ai_addrlen}));
            peer.length = ai->ai_addrlen;
            ::freeaddrinfo(list);
            return std::make_unique<TcpChannel>(fd, peer);
        }
        // Read before close, which may change errno.
        why = std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(list);
    *error = "channel endpoint " + host + ":" + port + ": " + why;
    return nullptr;
}

// Compares addresses only, never ports. An address family other than IPv4 or IPv6 matches nothing.
bool SameHost(const MmrPeerAddress& a, const MmrPeerAddress& b) {
    // IPv4-mapped IPv6 and plain IPv4 count as one address.
    auto v4 = [](const MmrPeerAddress& p, in_addr* out) {
        const auto* sa = reinterpret_cast<const sockaddr*>(p.bytes);
        if (p.length >= sizeof(sockaddr_in) && sa->sa_family == AF_INET) {
            *out = reinterpret_cast<const sockaddr_in*>(p.bytes)->sin_addr;
            return true;
        }
        if (p.length >= sizeof(sockaddr_in6) && sa->sa_family == AF_INET6) {
            const auto* s6 = reinterpret_cast<const sockaddr_in6*>(p.bytes);
            if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
                // A mapped address holds its IPv4 address in the last 4 of 16 bytes, already in
                // network order like sin_addr.
                std::memcpy(&out->s_addr, s6->sin6_addr.s6_addr + 12, 4);
                return true;
            }
        }
        return false;
    };
    in_addr x{}, y{};
    if (v4(a, &x) && v4(b, &y))
        return x.s_addr == y.s_addr;
    // Reached unless both sides reduce to IPv4; an IPv4 address against a genuine IPv6 one
    // therefore ends as false.
    const auto* sa = reinterpret_cast<const sockaddr*>(a.bytes);
    const auto* sb = reinterpret_cast<const sockaddr*>(b.bytes);
    if (a.length >= sizeof(sockaddr_in6) && b.length >= sizeof(sockaddr_in6) &&
        sa->sa_family == AF_INET6 && sb->sa_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a.bytes)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(b.bytes)->sin6_addr, 16) == 0;
    return false;
}

}  // namespace mmr::linkcheck
