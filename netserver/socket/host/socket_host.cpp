// BSD sockets. MSG_NOSIGNAL: a client that drops the connection must give an error, not
// a SIGPIPE that ends the player's process.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "netserver/socket/socket.h"

namespace mmr {

bool MmrSocketStartup() {
    return true;
}
void MmrSocketCleanup() {}

// errno belongs to the calling thread and the next failing call overwrites it, so read it straight
// after the failure.
int MmrSocketLastError() {
    return errno;
}

MmrSocket MmrSocketOpenTcp4() {
    // SOCK_NONBLOCK concerns the listener's own accepts, and SOCK_CLOEXEC keeps the descriptor out
    // of programs started with exec. A failure returns -1, which equals kMmrNoSocket.
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
}

bool MmrSocketBind(MmrSocket s, const char* address, uint16_t port) {
    // Linux keeps a closed listener's port in TIME_WAIT for a minute; without this a player
    // started again soon after would find the whole port range busy. A port that another
    // socket still listens on stays refused.
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, address, &addr.sin_addr) != 1)
        return false;
    addr.sin_port = htons(port);
    return bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool MmrSocketListen(MmrSocket s, int backlog) {
    return listen(s, backlog) == 0;
}

MmrAcceptResult MmrSocketAccept(MmrSocket listening, uint32_t waitMs, MmrSocket* out,
                                MmrPeerAddress* peer) {
    pollfd p{listening, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(waitMs));
    if (ready < 0)
        return errno == EINTR ? MmrAcceptResult::Retry : MmrAcceptResult::Failed;
    if (ready == 0)
        return MmrAcceptResult::Idle;
    // These states do not pass by themselves: poll would report them again at once, so a retry
    // would spin.
    if ((p.revents & (POLLERR | POLLNVAL)) != 0)
        return MmrAcceptResult::Failed;
    socklen_t len = sizeof peer->bytes;
    // On Linux an accepted socket does not take over the listener's non-blocking mode. It
    // therefore blocks, which MmrSocketSendAll needs because it treats EAGAIN as a failure.
    const int s = accept4(listening, reinterpret_cast<sockaddr*>(peer->bytes), &len, SOCK_CLOEXEC);
    if (s < 0) {
        // Linux hands network errors already pending on the new connection to accept. They concern
        // that one client, not the listener, so the caller may go on accepting. EAGAIN means the
        // connection vanished between poll and accept.
        switch (errno) {
            case EINTR:
            case EAGAIN:
            case ECONNABORTED:
            case EPROTO:
            case EPERM:
            case ENETDOWN:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case EOPNOTSUPP:
            case ENETUNREACH:
            // From here on the process or system is short of descriptors or memory, which can
            // clear up while the listener stays usable.
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                return MmrAcceptResult::Retry;
            // EBADF and EINVAL end up here, for example after the listener was closed or shut
            // down.
            default:
                return MmrAcceptResult::Failed;
        }
    }
    peer->length = len;
    *out = s;
    return MmrAcceptResult::Accepted;
}

bool MmrSocketGetSendBuffer(MmrSocket s, int* size) {
    socklen_t len = sizeof *size;
    // Linux reports twice the size that was set, since it counts its own bookkeeping: after
    // setting 65536, within the system's limit, this gives 131072.
    return getsockopt(s, SOL_SOCKET, SO_SNDBUF, size, &len) == 0;
}

bool MmrSocketSetSendBuffer(MmrSocket s, int size) {
    // Linux keeps twice what it is given and reports that; half gives the size asked for.
    const int half = size / 2 + size % 2;
    return setsockopt(s, SOL_SOCKET, SO_SNDBUF, &half, sizeof half) == 0;
}

bool MmrSocketLocalAddress(MmrSocket s, MmrPeerAddress* out) {
    socklen_t len = sizeof out->bytes;
    if (getsockname(s, reinterpret_cast<sockaddr*>(out->bytes), &len) != 0)
        return false;
    out->length = len;
    return true;
}

// The iovec array doubles as the cursor: `first` is the piece being sent, and its base and length
// shrink as bytes go out.
bool MmrSocketSendAll(MmrSocket s, const uint8_t* a, size_t aLength, const uint8_t* b,
                      size_t bLength, size_t* sent, int* error) {
    *sent = 0;
    iovec iov[2] = {{const_cast<uint8_t*>(a), aLength}, {const_cast<uint8_t*>(b), bLength}};
    int first = 0;
    // An empty second piece is left out, so `b` may be null when bLength is 0.
    const int count = bLength > 0 ? 2 : 1;
    while (first < count) {
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = static_cast<size_t>(count - first);
        const ssize_t n = sendmsg(s, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            // The signal came before any byte was taken, so the same pieces are sent again.
            if (errno == EINTR)
                continue;
            *error = errno;
            return false;
        }
        *sent += static_cast<size_t>(n);
        size_t left = static_cast<size_t>(n);
        // With a of 16 bytes, b of 100 and n = 40, the first piece is finished and left becomes
        // 24. b then resumes at offset 24 with 76 bytes to go.
        while (first < count && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (first < count) {
            iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

void MmrSocketShutdown(MmrSocket s) {
    // The descriptor stays reserved until MmrSocketClose, so a thread still inside a send cannot
    // hit a reused number.
    shutdown(s, SHUT_RDWR);
}

void MmrSocketClose(MmrSocket s) {
    close(s);
}

bool MmrHostIpv4Address(std::string* out) {
    char name[256] = {};
    // The last byte stays zero, so a name cut off at the limit is still terminated.
    if (gethostname(name, sizeof name - 1) != 0)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type the list would repeat each address for every type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr)
        return false;
    in_addr last{};
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET)
            last = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    }
    freeaddrinfo(list);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &last, text, sizeof text) == nullptr)
        return false;
    *out = text;
    return true;
}

namespace {

// Compares the address without the port, because a client's port is picked per connection and
// interfaces have none.
bool SameAddress(const sockaddr* a, const sockaddr* b) {
    if (a->sa_family != b->sa_family)
        return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    if (a->sa_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr,
                           sizeof(in6_addr)) == 0;
    // getifaddrs also lists link-layer entries, which never match.
    return false;
}

}  // namespace

bool MmrIsLocalMachineAddress(const MmrPeerAddress& peer) {
    if (peer.length < sizeof(sockaddr_in))
        return false;
    const auto* sa = reinterpret_cast<const sockaddr*>(peer.bytes);
    if (sa->sa_family == AF_INET) {
        const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
        if ((a >> 24) == 127)
            return true;
    } else if (sa->sa_family == AF_INET6 && peer.length >= sizeof(sockaddr_in6)) {
        if (IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr))
            return true;
    } else {
        return false;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    // An interface without an address has a null ifa_addr.
    for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next)
        found = i->ifa_addr != nullptr && SameAddress(i->ifa_addr, sa);
    freeifaddrs(list);
    return found;
}

}  // namespace mmr
