// Test stand-in for wtsapi32.dll under wine: a virtual channel is a loopback TCP
// connection to the client's channel listener named by MMR_CHANNEL_TCP ("127.0.0.1:PORT").
// Its file handle is the socket itself, created overlapped, so the server's overlapped
// ReadFile, CancelIoEx and close work on it as on a real channel. The client's address is
// the host's own (see WTSQuerySessionInformationA). Load it with WINEDLLOVERRIDES=wtsapi32=n
// from the program's directory.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wtsapi32.h>

#include <cstdlib>
#include <cstring>

namespace {

struct ShimChannel {
    SOCKET socket;
};

bool ParseEndpoint(const char* text, sockaddr_in* addr) {
    const char* colon = std::strrchr(text, ':');
    if (colon == nullptr || colon == text || colon - text >= 64)
        return false;
    char host[64] = {};
    std::memcpy(host, text, static_cast<size_t>(colon - text));
    char* end = nullptr;
    const unsigned long port = std::strtoul(colon + 1, &end, 10);
    if (*end != '\0' || port == 0 || port > 65535)
        return false;
    addr->sin_family = AF_INET;
    addr->sin_port = htons(static_cast<u_short>(port));
    return inet_pton(AF_INET, host, &addr->sin_addr) == 1;
}

}  // namespace

extern "C" {

HANDLE WINAPI WTSVirtualChannelOpen(HANDLE, DWORD, LPSTR) {
    char endpoint[128] = {};
    const DWORD n = GetEnvironmentVariableA("MMR_CHANNEL_TCP", endpoint, sizeof endpoint);
    sockaddr_in addr{};
    if (n == 0 || n >= sizeof endpoint || !ParseEndpoint(endpoint, &addr)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return nullptr;
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) {
        WSACleanup();
        return nullptr;
    }
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = WSAGetLastError();
        closesocket(s);
        WSACleanup();
        SetLastError(static_cast<DWORD>(error));
        return nullptr;
    }
    auto* channel = static_cast<ShimChannel*>(LocalAlloc(LPTR, sizeof(ShimChannel)));
    if (channel == nullptr) {
        closesocket(s);
        WSACleanup();
        return nullptr;
    }
    channel->socket = s;
    return channel;
}

BOOL WINAPI WTSVirtualChannelQuery(HANDLE channel, WTS_VIRTUAL_CLASS kind, PVOID* buffer,
                                   DWORD* bytes) {
    if (channel == nullptr || kind != WTSVirtualFileHandle || buffer == nullptr ||
        bytes == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* out = static_cast<HANDLE*>(LocalAlloc(LPTR, sizeof(HANDLE)));
    if (out == nullptr)
        return FALSE;
    *out = reinterpret_cast<HANDLE>(static_cast<ShimChannel*>(channel)->socket);
    *buffer = out;
    *bytes = sizeof(HANDLE);
    return TRUE;
}

BOOL WINAPI WTSVirtualChannelWrite(HANDLE channel, PCHAR data, ULONG length, PULONG written) {
    if (channel == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const SOCKET s = static_cast<ShimChannel*>(channel)->socket;
    ULONG done = 0;
    while (done < length) {
        const int n = send(s, data + done, static_cast<int>(length - done), 0);
        if (n == SOCKET_ERROR) {
            SetLastError(static_cast<DWORD>(WSAGetLastError()));
            return FALSE;
        }
        done += static_cast<ULONG>(n);
    }
    if (written != nullptr)
        *written = done;
    return TRUE;
}

BOOL WINAPI WTSVirtualChannelClose(HANDLE channel) {
    if (channel == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // An orderly end, as a virtual channel's: closing a TCP socket that still holds unread
    // bytes (the client's answer to a command sent without waiting) would reset the
    // connection instead. Send the end, drain until the client's end comes, then close.
    const SOCKET s = static_cast<ShimChannel*>(channel)->socket;
    shutdown(s, SD_SEND);
    const DWORD waitMs = 250;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&waitMs), sizeof waitMs);
    char drain[512];
    while (recv(s, drain, sizeof drain, 0) > 0) {
    }
    closesocket(s);
    LocalFree(channel);
    WSACleanup();
    return TRUE;
}

VOID WINAPI WTSFreeMemory(PVOID memory) {
    LocalFree(memory);
}

// The client runs on this machine: its AV connection to the address the server announces
// (the last IPv4 address of the host's name) comes from that same address, which is what
// a terminal server would report for it. MMR_SHIM_CLIENT_ADDRESS overrides it for tests:
// an IPv4 or IPv6 address, or "none" for a session whose client address is unknown.
BOOL WINAPI WTSQuerySessionInformationA(HANDLE, DWORD, WTS_INFO_CLASS kind, LPSTR* buffer,
                                        DWORD* bytes) {
    if (kind != WTSClientAddress || buffer == nullptr || bytes == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    char text[64] = {};
    const DWORD n = GetEnvironmentVariableA("MMR_SHIM_CLIENT_ADDRESS", text, sizeof text);
    if (n >= sizeof text || std::strcmp(text, "none") == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    WTS_CLIENT_ADDRESS found{};
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return FALSE;
    in_addr v4{};
    in6_addr v6{};
    bool ok = false;
    if (n == 0) {
        char name[256] = {};
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* list = nullptr;
        if (gethostname(name, sizeof name - 1) == 0 &&
            getaddrinfo(name, nullptr, &hints, &list) == 0 && list != nullptr) {
            for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next)
                v4 = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
            freeaddrinfo(list);
            ok = true;
        }
        found.AddressFamily = AF_INET;
    } else if (inet_pton(AF_INET, text, &v4) == 1) {
        found.AddressFamily = AF_INET;
        ok = true;
    } else if (inet_pton(AF_INET6, text, &v6) == 1) {
        found.AddressFamily = AF_INET6;
        ok = true;
    }
    WSACleanup();
    if (!ok) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // The address sits after the two bytes a sockaddr keeps its port in.
    if (found.AddressFamily == AF_INET)
        std::memcpy(&found.Address[2], &v4, 4);
    else
        std::memcpy(&found.Address[2], &v6, 16);
    auto* address = static_cast<WTS_CLIENT_ADDRESS*>(LocalAlloc(LPTR, sizeof(WTS_CLIENT_ADDRESS)));
    if (address == nullptr)
        return FALSE;
    *address = found;
    *buffer = reinterpret_cast<LPSTR>(address);
    *bytes = sizeof(WTS_CLIENT_ADDRESS);
    return TRUE;
}

}  // extern "C"
