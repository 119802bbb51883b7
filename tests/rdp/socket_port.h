// A stand-in for xrdp's channel in unit tests: the bridge's end of a socket pair, the test
// holding the client's end. The test says whether a client "holds the channel".
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "rdp/bridge/vc_port.h"

namespace mmr::rdp::testing {

struct PortControl {
    std::atomic<bool> present{true};  // a client holds the channel
    std::atomic<int> client_fd{-1};   // the client's end of the open channel
    std::atomic<int> opens{0};
};

class SocketPort : public VcPort {
public:
    explicit SocketPort(std::shared_ptr<PortControl> control) : c_(std::move(control)) {}
    ~SocketPort() override { Close(); }
    bool Open(std::string* error) override {
        if (!c_->present.load()) {
            *error = "no client";
            return false;
        }
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
            return false;
        fd_ = sv[0];
        const int old = c_->client_fd.exchange(sv[1]);
        if (old >= 0)
            close(old);
        ++c_->opens;
        return true;
    }
    int Fd() const override { return fd_; }
    long Read(uint8_t* data, size_t size) override {
        const ssize_t n = recv(fd_, data, size, MSG_DONTWAIT);
        if (n > 0)
            return n;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return -1;
    }
    long Write(const uint8_t* data, size_t size) override {
        if (!c_->present.load())
            return -1;  // as chansrv: a write after the client went fails
        const ssize_t n = send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    void Close() override {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    bool ClientPresent() override { return c_->present.load(); }

private:
    std::shared_ptr<PortControl> c_;
    int fd_ = -1;
};

}  // namespace mmr::rdp::testing
