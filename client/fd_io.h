// Blocking socket I/O that can always be ended: every wait polls the socket together with a
// stop descriptor, so a client thread never blocks without a way out.
#pragma once

#include <cstddef>
#include <string>

namespace mmr::client {

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release();
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// A descriptor that becomes readable, for good, once Signal is called.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    void Signal();
    int Fd() const { return fds_[0]; }

private:
    int fds_[2] = {-1, -1};
};

enum class IoResult { kOk, kEof, kError, kStopped, kTimeout };

// Reads exactly n bytes. kEof when the peer closed (or reset) before the first byte; a close after
// some bytes is kError with *got telling how many came. timeout_ms < 0 waits without limit
// (the stop descriptor still ends it).
IoResult ReadFull(int fd, void* buf, size_t n, int stop_fd, size_t* got, int timeout_ms = -1);

// Writes all n bytes (MSG_NOSIGNAL: a closed peer is an error, not a signal). The stop
// descriptor ends a write that waits for room.
IoResult WriteAll(int fd, const void* buf, size_t n, int stop_fd);

// Waits until fd is readable (or hung up). kTimeout after timeout_ms (< 0: no limit).
IoResult WaitReadable(int fd, int stop_fd, int timeout_ms);

// errno as text.
std::string ErrnoText(int err);

}  // namespace mmr::client
