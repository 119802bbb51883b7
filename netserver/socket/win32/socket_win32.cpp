// Winsock 2.2. Winsock must come before windows.h, which the shared headers pull in.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "netserver/socket/socket.h"

namespace mmr {

// Implements the socket shim over Winsock: startup, a listening socket, accepted connections,
// gathered sends and lookups of the machine's own IPv4 addresses. Startup has to succeed before
// the other calls work, and each success is paired with one cleanup. A listener goes through open,
// bind, listen and then repeated accepts, which hand out blocking sockets for sending. Nothing is
// kept between calls here; failures come back as a bool, a result code or the thread's last
// Winsock error.
bool MmrSocketStartup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void MmrSocketCleanup() {
    WSACleanup();
}

int MmrSocketLastError() {
    return WSAGetLastError();
}

MmrSocket MmrSocketOpenTcp4() {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return kMmrNoSocket;
    // Non-blocking mode lets accept return WSAEWOULDBLOCK if the connection that made select
    // report ready is already gone.
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    return static_cast<MmrSocket>(s);
}

bool MmrSocketBind(MmrSocket s, const char* address, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Only 1 means the text was parsed; 0 is malformed text and -1 an error. Host names are not
    // resolved.
    if (inet_pton(AF_INET, address, &addr.sin_addr) != 1)
        return false;
    addr.sin_port = htons(port);
    return bind(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool MmrSocketListen(MmrSocket s, int backlog) {
    return listen(static_cast<SOCKET>(s), backlog) == 0;
}

MmrAcceptResult MmrSocketAccept(MmrSocket listening, uint32_t waitMs, MmrSocket* out,
                                MmrPeerAddress* peer) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(listening), &readable);
    // Splits milliseconds into seconds and microseconds: 2500 gives 2 and 500000. A wait of 0 just
    // polls.
    timeval tv{static_cast<long>(waitMs / 1000), static_cast<long>((waitMs % 1000) * 1000)};
    const int ready = select(0, &readable, nullptr, nullptr, &tv);
    if (ready == SOCKET_ERROR)
        return MmrAcceptResult::Failed;
    if (ready == 0)
        return MmrAcceptResult::Idle;
    // Goes in as the buffer's capacity and comes back as the size of the address written.
    int len = static_cast<int>(sizeof peer->bytes);
    const SOCKET s =
        accept(static_cast<SOCKET>(listening), reinterpret_cast<sockaddr*>(peer->bytes), &len);
    if (s == INVALID_SOCKET) {
        // These codes concern one connection attempt or a passing shortage, so the listener is
        // kept; any other error ends its use.
        switch (WSAGetLastError()) {
            case WSAEINTR:
            case WSAEWOULDBLOCK:
            case WSAECONNRESET:
            case WSAEMFILE:
            case WSAENOBUFS:
                return MmrAcceptResult::Retry;
            default:
                return MmrAcceptResult::Failed;
        }
    }
    // Accepted sockets inherit the listener's non-blocking mode: sends block again.
    u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    peer->length = static_cast<size_t>(len);
    *out = static_cast<MmrSocket>(s);
    return MmrAcceptResult::Accepted;
}

bool MmrSocketGetSendBuffer(MmrSocket s, int* size) {
    int len = sizeof *size;
    return getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(size),
                      &len) == 0;
}

bool MmrSocketSetSendBuffer(MmrSocket s, int size) {
    return setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_SNDBUF,
                      reinterpret_cast<const char*>(&size), sizeof size) == 0;
}

bool MmrSocketLocalAddress(MmrSocket s, MmrPeerAddress* out) {
    int len = static_cast<int>(sizeof out->bytes);
    if (getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(out->bytes), &len) != 0)
        return false;
    out->length = static_cast<size_t>(len);
    return true;
}

bool MmrSocketSendAll(MmrSocket s, const uint8_t* a, size_t aLength, const uint8_t* b,
                      size_t bLength, size_t* sent, int* error) {
    *sent = 0;
    WSABUF bufs[2] = {
        {static_cast<ULONG>(aLength), reinterpret_cast<CHAR*>(const_cast<uint8_t*>(a))},
        {static_cast<ULONG>(bLength), reinterpret_cast<CHAR*>(const_cast<uint8_t*>(b))}};
    DWORD first = 0;
    // An empty second buffer is left out of the call.
    const DWORD count = bLength > 0 ? 2 : 1;
    while (first < count) {
        DWORD n = 0;
        if (WSASend(static_cast<SOCKET>(s), bufs + first, count - first, &n, 0, nullptr, nullptr) !=
            0) {
            *error = WSAGetLastError();
            return false;
        }
        *sent += n;
        // Drops the buffers sent in full, then moves into the one sent in part. With lengths 10
        // and 100 and n = 30, the first is dropped, n becomes 20, and the second resumes 20 bytes
        // in with 80 left.
        while (first < count && n >= bufs[first].len) {
            n -= bufs[first].len;
            ++first;
        }
        if (first < count) {
            bufs[first].buf += n;
            bufs[first].len -= n;
        }
    }
    return true;
}

void MmrSocketShutdown(MmrSocket s) {
    shutdown(static_cast<SOCKET>(s), SD_BOTH);
}

void MmrSocketClose(MmrSocket s) {
    closesocket(static_cast<SOCKET>(s));
}

namespace {

// The IPv4 addresses of the host's name, in list order.
bool HostIpv4List(addrinfo** list) {
    char name[256] = {};
    // The last byte is held back, so the zeroed array stays terminated.
    if (gethostname(name, sizeof name - 1) != 0)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Fixing the socket type keeps an address from being listed once per type.
    hints.ai_socktype = SOCK_STREAM;
    // On success the caller owns the list and must release it with freeaddrinfo.
    return getaddrinfo(name, nullptr, &hints, list) == 0 && *list != nullptr;
}

}  // namespace

bool MmrHostIpv4Address(std::string* out) {
    addrinfo* list = nullptr;
    if (!HostIpv4List(&list))
        return false;
    in_addr last{};
    // Runs to the end without stopping, so a later entry replaces an earlier one; the address is
    // copied out before the list is freed.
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

bool MmrIsLocalMachineAddress(const MmrPeerAddress& peer) {
    if (peer.length < sizeof(sockaddr_in))
        return false;
    const auto* sa = reinterpret_cast<const sockaddr_in*>(peer.bytes);
    if (sa->sin_family != AF_INET)
        return false;
    if ((ntohl(sa->sin_addr.s_addr) >> 24) == 127)
        return true;
    addrinfo* list = nullptr;
    if (!HostIpv4List(&list))
        return false;
    bool found = false;
    // Both sides are in network order, so they compare directly; the port plays no part.
    for (addrinfo* ai = list; ai != nullptr && !found; ai = ai->ai_next)
        found = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr == sa->sin_addr.s_addr;
    freeaddrinfo(list);
    return found;
}

}  // namespace mmr
