#include "client/fd_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mmr::client {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o)
        Reset(o.Release());
    return *this;
}

int UniqueFd::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::Reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

StopSignal::StopSignal() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
        fds_[0] = fds_[1] = -1;
}

StopSignal::~StopSignal() {
    for (int fd : fds_) {
        if (fd >= 0)
            ::close(fd);
    }
}

void StopSignal::Signal() {
    // The byte is never read, so the read end stays readable.
    char b = 1;
    if (fds_[1] >= 0 && ::write(fds_[1], &b, 1) < 0) {
        // A full pipe is readable already.
    }
}

std::string ErrnoText(int err) {
    return std::strerror(err);
}

namespace {

// Polls fd for `events` and the stop descriptor.
IoResult Wait(int fd, short events, int stop_fd, int timeout_ms) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        int n = ::poll(p, stop_fd >= 0 ? 2 : 1, timeout_ms);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return IoResult::kError;
        }
        if (n == 0)
            return IoResult::kTimeout;
        if (stop_fd >= 0 && (p[1].revents & POLLIN))
            return IoResult::kStopped;
        // Hang-up and error conditions are left for the following read or write to report.
        return IoResult::kOk;
    }
}

}  // namespace

IoResult WaitReadable(int fd, int stop_fd, int timeout_ms) {
    return Wait(fd, POLLIN, stop_fd, timeout_ms);
}

IoResult ReadFull(int fd, void* buf, size_t n, int stop_fd, size_t* got, int timeout_ms) {
    auto* p = static_cast<char*>(buf);
    size_t done = 0;
    *got = 0;
    while (done < n) {
        IoResult w = Wait(fd, POLLIN, stop_fd, timeout_ms);
        if (w != IoResult::kOk)
            return w;
        ssize_t r = ::recv(fd, p + done, n - done, MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            // A peer that closes with our data still unread in its socket shows up here as a
            // reset: before the first byte that is its close all the same.
            if (errno == ECONNRESET && done == 0)
                return IoResult::kEof;
            return IoResult::kError;
        }
        if (r == 0)
            return done == 0 ? IoResult::kEof : IoResult::kError;
        done += static_cast<size_t>(r);
        *got = done;
    }
    return IoResult::kOk;
}

IoResult WriteAll(int fd, const void* buf, size_t n, int stop_fd) {
    const auto* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
        // Tried first: the wait (and its poll) is only for a socket that is full.
        ssize_t r = ::send(fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return IoResult::kError;
            IoResult w = Wait(fd, POLLOUT, stop_fd, -1);
            if (w != IoResult::kOk)
                return w;
            continue;
        }
        done += static_cast<size_t>(r);
    }
    return IoResult::kOk;
}

}  // namespace mmr::client
