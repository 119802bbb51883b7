// mmr-client's channel input: the channel socket, read on the core's channel thread itself,
// so that a command is handled, and answered, on the thread the socket wakes.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "client/channel_input.h"

namespace mmr::client {

class SocketInput : public ChannelInput {
public:
    // `fd` stays the transport's; it outlives this input's reads.
    explicit SocketInput(int fd) : fd_(fd), buf_(64 * 1024) {}
    Taken Take(std::vector<uint8_t>* out) override;
    // Shuts the socket's read side, which ends a blocked read. A drain then takes the bytes
    // the socket held when it first looks, and no more.
    void Stop(bool drain) override;

private:
    enum : int { kRunning, kDraining, kStopped };
    const int fd_;
    std::atomic<int> state_{kRunning};
    std::vector<uint8_t> buf_;   // channel thread only
    bool budget_known_ = false;  // channel thread only
    size_t budget_ = 0;          // channel thread only: bytes left to drain
};

}  // namespace mmr::client
