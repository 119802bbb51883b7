// The terminal-services virtual channel: WTSVirtualChannelWrite out, overlapped ReadFile on
// the channel's file handle in. Winsock first: the shared headers pull in windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wtsapi32.h>

#include <atomic>
#include <cstring>
#include <string>

#include "netserver/channel/channel.h"
#include "netserver/socket/socket.h"
#include "platform/os/client_address.h"

namespace mmr {

namespace {

// The reader waits on {its read, stop}: Close only sets the stop event, so it never pulls
// the handle from under a read or a write. The handles go with the object, which its owner
// destroys once the reader has been joined and no write can start.
class WtsChannel : public MmrChannel {
public:
    WtsChannel(HANDLE channel, HANDLE file, HANDLE readEvent, HANDLE stopEvent)
        : m_channel(channel), m_file(file), m_readEvent(readEvent), m_stopEvent(stopEvent) {}
    ~WtsChannel() override {
        // The file handle belongs to the channel and is closed with it.
        WTSVirtualChannelClose(m_channel);
        CloseHandle(m_readEvent);
        CloseHandle(m_stopEvent);
    }

    bool Write(const uint8_t* data, size_t length, int* error) override {
        size_t done = 0;
        while (done < length) {
            if (m_closed.load()) {
                *error = ERROR_INVALID_HANDLE;
                return false;
            }
            ULONG written = 0;
            if (!WTSVirtualChannelWrite(m_channel,
                                        reinterpret_cast<PCHAR>(const_cast<uint8_t*>(data + done)),
                                        static_cast<ULONG>(length - done), &written) ||
                written == 0) {
                *error = static_cast<int>(GetLastError());
                return false;
            }
            done += written;
        }
        return true;
    }

    // A read returns whatever has arrived: an answer may come in pieces, so the reads are
    // continued until `length` bytes are in or the stream ends.
    MmrReadStatus Read(uint8_t* data, size_t length, size_t* got, int* error) override {
        *got = 0;
        *error = 0;
        while (*got < length) {
            if (m_closed.load())
                return MmrReadStatus::InvalidHandle;
            DWORD n = 0;
            DWORD err = 0;
            if (!ReadPiece(data + *got, static_cast<DWORD>(length - *got), &n, &err))
                return MmrReadStatus::InvalidHandle;
            if (err != 0) {
                if (err == ERROR_INVALID_HANDLE || err == ERROR_OPERATION_ABORTED ||
                    m_closed.load())
                    return MmrReadStatus::InvalidHandle;
                if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE)
                    return *got == 0 ? MmrReadStatus::Eof : MmrReadStatus::Ok;
                *error = static_cast<int>(err);
                return MmrReadStatus::Error;
            }
            if (n == 0)
                return *got == 0 ? MmrReadStatus::Eof : MmrReadStatus::Ok;
            *got += n;
        }
        return MmrReadStatus::Ok;
    }

    void Close() override {
        if (!m_closed.exchange(true))
            SetEvent(m_stopEvent);
    }

    // The AV connection must come from the address the terminal server gives for the
    // session's client. When it gives none, nobody can be told from the client: refuse.
    bool IsClientPeer(const MmrAvPeer& peer, std::string* why) override {
        os::IpAddress client, from;
        uint16_t port = 0;
        if (!os::SessionClientAddress(&client, why))
            return false;
        if (!MmrSocketAddressIp(peer.remote, &from, &port)) {
            *why = "its address is of no IP family";
            return false;
        }
        if (os::SameIpAddress(client, from))
            return true;
        *why = "the session's client is at " + os::IpAddressText(client);
        return false;
    }

private:
    // One overlapped read. false: stopped (the read has been cancelled and has finished
    // with the buffer). Otherwise *n bytes came, or *err holds the read's error.
    bool ReadPiece(uint8_t* data, DWORD length, DWORD* n, DWORD* err) {
        OVERLAPPED ov{};
        ov.hEvent = m_readEvent;
        if (ReadFile(m_file, data, length, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING) {
            const HANDLE waits[2] = {m_readEvent, m_stopEvent};
            const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (which != WAIT_OBJECT_0) {
                // Stopped, or the wait itself failed: the read must end before its buffer
                // and OVERLAPPED go. A cancelled read completes promptly.
                CancelIoEx(m_file, &ov);
                GetOverlappedResult(m_file, &ov, n, TRUE);
                return false;
            }
            if (!GetOverlappedResult(m_file, &ov, n, FALSE))
                *err = GetLastError();
            return true;
        }
        *err = GetLastError();
        return true;
    }

    HANDLE m_channel;
    HANDLE m_file;
    HANDLE m_readEvent;  // manual reset; ReadFile clears it when a read starts
    HANDLE m_stopEvent;  // manual reset; set once by Close
    std::atomic<bool> m_closed{false};
};

class WtsChannelProvider : public MmrChannelProvider {
public:
    bool CurrentSession(std::string* session) override {
        DWORD id = 0;
        if (!ProcessIdToSessionId(GetCurrentProcessId(), &id))
            return false;
        *session = std::to_string(id);
        return true;
    }

    std::unique_ptr<MmrChannel> Open(const std::string& session, const char* name,
                                     std::string* error) override {
        const DWORD id = static_cast<DWORD>(std::stoul(session));
        HANDLE readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (readEvent == nullptr || stopEvent == nullptr) {
            *error = "Error in opening result event";
            if (readEvent != nullptr)
                CloseHandle(readEvent);
            if (stopEvent != nullptr)
                CloseHandle(stopEvent);
            return nullptr;
        }
        HANDLE channel =
            WTSVirtualChannelOpen(WTS_CURRENT_SERVER_HANDLE, id, const_cast<LPSTR>(name));
        if (channel == nullptr) {
            *error = "WTSVirtualChannelOpen failed: " + std::to_string(GetLastError());
            CloseHandle(readEvent);
            CloseHandle(stopEvent);
            return nullptr;
        }
        PVOID buffer = nullptr;
        DWORD bytes = 0;
        HANDLE file = nullptr;
        if (!WTSVirtualChannelQuery(channel, WTSVirtualFileHandle, &buffer, &bytes) ||
            buffer == nullptr || bytes < sizeof(HANDLE)) {
            *error = "WTSVirtualChannelQuery failed: " + std::to_string(GetLastError());
            if (buffer != nullptr)
                WTSFreeMemory(buffer);
            WTSVirtualChannelClose(channel);
            CloseHandle(readEvent);
            CloseHandle(stopEvent);
            return nullptr;
        }
        std::memcpy(&file, buffer, sizeof file);
        WTSFreeMemory(buffer);
        return std::make_unique<WtsChannel>(channel, file, readEvent, stopEvent);
    }
};

}  // namespace

std::unique_ptr<MmrChannelProvider> MmrCreatePlatformChannelProvider() {
    return std::make_unique<WtsChannelProvider>();
}

}  // namespace mmr
