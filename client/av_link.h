// One AV data connection: the client's TCP connection to the address and port that
// CONNECT_SOCKET announced, reading AV packets until the server closes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "client/client_core.h"

namespace mmr::client {

class SessionMedia;

// Largest AV payload accepted; payloads are read through a fixed buffer, never allocated.
constexpr int32_t kMaxAvPayload = 64 * 1024 * 1024;

class AvLink {
public:
    // `on_end_of_stream` is called (on the link's thread) for each END_OF_STREAM packet;
    // `is_jpeg` tells whether the session's video is announced as JPEG frames.
    AvLink(ClientCore& core, int channel, int32_t session, uint32_t addr, uint16_t port,
           std::function<void(int32_t session)> on_end_of_stream,
           std::function<bool(int32_t session)> is_jpeg, SessionMedia* media = nullptr);
    ~AvLink();  // joins the thread
    AvLink(const AvLink&) = delete;
    AvLink& operator=(const AvLink&) = delete;

    void Start();
    bool Done() const { return done_.load(); }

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
    const std::function<void(int32_t)> on_end_of_stream_;
    const std::function<bool(int32_t)> is_jpeg_;
    SessionMedia* const media_;  // the channel's decoders (--decode), else null
    uint64_t jpeg_frames_ = 0;   // link thread only
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace mmr::client
