// What the client does with a URL it has opened for a source-filter session: it plays it,
// decoding every picture and block of sound of its first video and audio streams on a
// thread of its own, and logs each ("rec":"url_decoded") and the end ("url_played").
// The thread ends at the end of the URL, on a read error, or when the player is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "client/client_core.h"

namespace mmr::client {

class UrlPlayer {
public:
    UrlPlayer(ClientCore& core, int channel, int32_t session, std::string url);
    ~UrlPlayer();  // stops and joins
    UrlPlayer(const UrlPlayer&) = delete;
    UrlPlayer& operator=(const UrlPlayer&) = delete;

    // false with the cause when the thread cannot start.
    bool Start(std::string* error);
    bool Done() const { return done_.load(); }

private:
    void Run();
    static int Interrupted(void* self);

    ClientCore& core_;
    const int channel_;
    const int32_t session_;
    const std::string url_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace mmr::client
