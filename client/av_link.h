// One AV data connection: the client's TCP connection to the address and port that
// CONNECT_SOCKET announced, reading AV packets until the server closes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "client/client_core.h"

namespace mmr::client {

class SessionMedia;

// Largest AV payload accepted; payloads are read through a fixed buffer, never allocated.
constexpr int32_t kMaxAvPayload = 64 * 1024 * 1024;

// What a link asks of its channel.
struct AvLinkHooks {
    // END_OF_STREAM has been presented: message 16 is due. May be called after the link has
    // ended, from any thread.
    std::function<void(int32_t session)> on_end_of_stream;
    // Whether the session's video is announced as JPEG frames.
    std::function<bool(int32_t session)> is_jpeg;
    // Before each packet: waits while the client holds its reading back (paused, frozen);
    // false when the link is to end instead.
    std::function<bool(int32_t session, const std::atomic<bool>& cancelled)> may_read;
};

class AvLink {
public:
    AvLink(ClientCore& core, int channel, int32_t session, uint32_t addr, uint16_t port,
           AvLinkHooks hooks, SessionMedia* media = nullptr);
    ~AvLink();  // Cancel() and joins the thread
    AvLink(const AvLink&) = delete;
    AvLink& operator=(const AvLink&) = delete;

    // false with the cause when the thread cannot start.
    bool Start(std::string* error);
    // Ends the link: the connection is shut down and the thread ends soon.
    void Cancel();
    bool Cancelled() const { return cancelled_.load(); }
    bool Done() const { return done_.load(); }
    int32_t session() const { return session_; }

private:
    void Run();
    bool Connect(UniqueFd* fd);
    void ReadPackets(int fd);
    void OnJpegFrame(const std::vector<uint8_t>& jpeg);

    ClientCore& core_;
    const int channel_;
    const int32_t session_;
    const uint32_t addr_;  // network order
    const uint16_t port_;
    const AvLinkHooks hooks_;
    SessionMedia* const media_;  // the channel's decoders (--decode), else null
    uint64_t jpeg_frames_ = 0;   // link thread only
    std::mutex fd_mu_;
    int fd_ = -1;  // guarded by fd_mu_: the connection while it is open
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace mmr::client
