#include "client/socket_input.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace mmr::client {

ChannelInput::Taken SocketInput::Take(std::vector<uint8_t>* out) {
    for (;;) {
        const int state = state_.load();
        if (state == kStopped)
            return Taken::kStopped;
        size_t want = buf_.size();
        int flags = 0;  // a plain blocking read: Stop's shutdown ends it, no poll needed
        if (state == kDraining) {
            if (!budget_known_) {
                int queued = 0;
                if (::ioctl(fd_, FIONREAD, &queued) != 0 || queued < 0)
                    queued = 0;
                budget_ = static_cast<size_t>(queued);
                budget_known_ = true;
            }
            if (budget_ == 0)
                return Taken::kStopped;
            want = std::min(want, budget_);
            flags = MSG_DONTWAIT;
        }
        const ssize_t n = ::recv(fd_, buf_.data(), want, flags);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            if (state == kDraining)
                budget_ -= static_cast<size_t>(n);
            out->assign(buf_.begin(), buf_.begin() + n);
            return Taken::kData;
        }
        // The end of the socket (a reset is the peer's close all the same), or our own
        // shutdown: a stop that came meanwhile is the reason, and a drain still runs.
        const int now = state_.load();
        if (now == kRunning)
            return Taken::kEnd;
        if (now == kDraining && !budget_known_)
            continue;
        return Taken::kStopped;
    }
}

void SocketInput::Stop(bool drain) {
    int expected = kRunning;
    if (drain)
        state_.compare_exchange_strong(expected, kDraining);
    else
        state_.store(kStopped);
    // What the socket holds stays readable after the shutdown; the budget keeps out more.
    ::shutdown(fd_, SHUT_RD);
}

}  // namespace mmr::client
