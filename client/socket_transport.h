// The channel transport of mmr-client: the accepted channel socket. It owns the descriptor;
// Cancel shuts the socket down, which also ends the front end's blocked read on it.
#pragma once

#include <atomic>

#include "client/fd_io.h"
#include "client/transport.h"

namespace mmr::client {

class SocketTransport : public ChannelTransport {
public:
    SocketTransport(UniqueFd fd, int stop_fd) : fd_(std::move(fd)), stop_fd_(stop_fd) {}
    bool Write(const uint8_t* data, size_t size) override;
    void Cancel() override;
    int fd() const { return fd_.Get(); }

private:
    const UniqueFd fd_;
    const int stop_fd_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace mmr::client
