// A thin shim over BSD sockets (host) and Winsock 2.2 (Windows) for the AV data
// connection: one code path in the server, the differences here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/os/client_address.h"

namespace mmr {

#ifdef _WIN32
using MmrSocket = uintptr_t;  // SOCKET
constexpr MmrSocket kMmrNoSocket = ~static_cast<uintptr_t>(0);
#else
using MmrSocket = int;
constexpr MmrSocket kMmrNoSocket = -1;
#endif

// A peer's address as accept() gives it (a sockaddr of `length` bytes).
struct MmrPeerAddress {
    alignas(8) uint8_t bytes[128] = {};
    size_t length = 0;
};

// An accepted connection as both ends name it: the peer's address and port, and ours.
struct MmrAvPeer {
    MmrPeerAddress remote;
    MmrPeerAddress local;
};

// A sockaddr's IP address and port, in a form both builds compare and print alike.
// false for anything that is not IPv4 or IPv6.
bool MmrSocketAddressIp(const MmrPeerAddress& address, os::IpAddress* ip, uint16_t* port);
// "192.0.2.7:50123", "[2001:db8::1]:50123", or "(unknown address)".
std::string MmrSocketAddressText(const MmrPeerAddress& address);

// WSAStartup(2.2) / WSACleanup on Windows; nothing on the host.
bool MmrSocketStartup();
void MmrSocketCleanup();
int MmrSocketLastError();

// A TCP socket to listen on. Its accepts never block: a connection the client resets
// between the readiness wait and the accept must not hold the accepting caller. Accepted
// connections are blocking.
MmrSocket MmrSocketOpenTcp4();
// Binds to `address` (dotted-decimal IPv4, the one announced to the client) at `port`.
bool MmrSocketBind(MmrSocket s, const char* address, uint16_t port);
bool MmrSocketListen(MmrSocket s, int backlog);

enum class MmrAcceptResult {
    Accepted,  // *out is the new connection
    Idle,      // nothing came within the wait
    Retry,     // a transient failure; call again
    Failed,    // the listening socket is unusable
};
// Waits up to waitMs for a connection and accepts it.
MmrAcceptResult MmrSocketAccept(MmrSocket listening, uint32_t waitMs, MmrSocket* out,
                                MmrPeerAddress* peer);

// Our own end of a connection (getsockname).
bool MmrSocketLocalAddress(MmrSocket s, MmrPeerAddress* out);

bool MmrSocketGetSendBuffer(MmrSocket s, int* size);
// Asks for a send buffer of `size` bytes, as read back by MmrSocketGetSendBuffer. Linux
// doubles what it is given (for its own bookkeeping), so the host asks for half.
bool MmrSocketSetSendBuffer(MmrSocket s, int size);

// Sends `a` then `b` completely, gathered into as few calls as the system allows; a
// partial send is continued. false with the socket error in *error; *sent counts the bytes
// that went out before it.
bool MmrSocketSendAll(MmrSocket s, const uint8_t* a, size_t aLength, const uint8_t* b,
                      size_t bLength, size_t* sent, int* error);

// Ends every transfer on the socket (blocked sends return); the handle stays valid.
void MmrSocketShutdown(MmrSocket s);
void MmrSocketClose(MmrSocket s);

// The host's IPv4 address as the client should reach it: the last IPv4 entry of the
// address list of the host's name, dotted decimal. false when either lookup fails.
bool MmrHostIpv4Address(std::string* out);

// Whether a peer address belongs to this machine: loopback or one of its interfaces.
bool MmrIsLocalMachineAddress(const MmrPeerAddress& peer);

}  // namespace mmr
