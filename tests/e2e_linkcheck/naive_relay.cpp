/*
 * Passes records from a server to a client over Unix sockets, at most one per read, and drops
 * whatever else that read held; the client's bytes go back unchanged. The constructor starts a
 * thread that takes one connection at a time and opens its own to the client for it. A second
 * parser is fed the server's bytes before the dropping, so the offset of the first loss can be
 * turned into a record number and id. That parser and the loss marks are shared with the caller
 * under a mutex.
 */
#include "tests/e2e_linkcheck/naive_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tests/support/blocking_io.h"

namespace mmr::client::testing {
namespace {

// Each byte is widened to unsigned before its shift, since a top byte of 0x80 or more would
// overflow a signed int. Bytes 10 01 00 00 (hex) give 272.
int32_t Le32(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 |
                                static_cast<uint32_t>(p[3]) << 24);
}

sockaddr_un Address(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    return sa;
}

}  // namespace

// The true record boundaries of the server's stream, to name what the relay dropped.
void NaiveRelay::StreamShadow::Feed(const uint8_t* p, size_t n) {
    pending.insert(pending.end(), p, p + n);
    while (pending.size() >= 16) {
        const int32_t length = Le32(&pending[12]);
        // A negative length counts as no payload, so the total is at least 16 and each pass of the
        // loop consumes something. A length of 40 gives 56.
        const size_t total = 16 + static_cast<size_t>(length < 0 ? 0 : length);
        // A record is listed once its header is whole, and the flag keeps later calls from listing
        // it again while its payload still arrives.
        if (!announced) {
            begins.push_back({offset, {static_cast<int>(begins.size()) + 1, Le32(&pending[0])}});
            announced = true;
        }
        if (pending.size() < total)
            return;
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(total));
        offset += total;
        announced = false;
    }
}

NaiveRelay::NaiveRelay(const std::string& listen_dir, const std::string& client_dir)
    : client_endpoint_(client_dir + "/MMRVDX") {
    const std::string path = listen_dir + "/MMRVDX";
    ::unlink(path.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa = Address(path);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 4) != 0) {
        if (listen_fd_ >= 0)
            ::close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    thread_ = std::thread([this] { Serve(); });
}

NaiveRelay::~NaiveRelay() {
    // The flag must come before the join, and the join before the close, because the thread polls
    // this descriptor until it ends.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

std::pair<int, int32_t> NaiveRelay::FirstDropped() {
    std::lock_guard<std::mutex> lock(mu_);
    std::pair<int, int32_t> found{0, 0};
    if (!dropped_)
        return found;
    // The record that began at or before the first dropped byte.
    for (const auto& [offset, rec] : shadow_.begins) {
        // Offsets ascend, so the last match wins. With records beginning at 0, 16 and 56 and the
        // first loss at 16, the second is named.
        if (offset <= dropped_at_)
            found = rec;
    }
    return found;
}

void NaiveRelay::Serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int server = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (server < 0)
            continue;
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa = Address(client_endpoint_);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(server);
            if (client >= 0)
                ::close(client);
            continue;
        }
        RelayServerToClient(server, client);
        ::close(server);
        ::close(client);
    }
}

void NaiveRelay::RelayServerToClient(int server, int client) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Numbers and offsets start over with each connection, so a result describes the latest
        // one.
        shadow_ = StreamShadow();
        dropped_ = false;
    }
    std::vector<uint8_t> record;  // the record being put together
    size_t stream_at = 0;         // offset in the server's stream of the next byte read
    uint8_t buf[65536];
    while (!stop_) {
        pollfd fds[2] = {{server, POLLIN, 0}, {client, POLLIN, 0}};
        if (::poll(fds, 2, 50) <= 0)
            continue;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            // The client's answers go back unchanged.
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0 || !mmr::test::WriteAll(server, buf, static_cast<size_t>(n)))
                return;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        {
            std::lock_guard<std::mutex> lock(mu_);
            shadow_.Feed(buf, static_cast<size_t>(n));
        }
        // One read, one record: finish the record begun, or start one, and drop the rest.
        size_t used = 0;
        // An unfinished record carries over: 100 bytes arriving as 60 and 40 are sent whole after
        // the second read.
        while (used < static_cast<size_t>(n)) {
            record.push_back(buf[used++]);
            if (record.size() >= 16 &&
                record.size() >= 16 + static_cast<size_t>(std::max(0, Le32(&record[12]))))
                break;
        }
        const bool complete =
            record.size() >= 16 &&
            record.size() >= 16 + static_cast<size_t>(std::max(0, Le32(&record[12])));
        if (complete) {
            if (!mmr::test::WriteAll(client, record.data(), record.size()))
                return;
            record.clear();
        }
        if (used < static_cast<size_t>(n)) {
            std::lock_guard<std::mutex> lock(mu_);
            if (!dropped_) {
                dropped_ = true;
                // Only the first loss is kept. With 100 bytes from earlier reads and 16 used of
                // this one, it lies at 116.
                dropped_at_ = stream_at + used;
            }
        }
        // Dropped bytes count too, which keeps this offset in step with the second parser's.
        stream_at += static_cast<size_t>(n);
    }
}

}  // namespace mmr::client::testing
