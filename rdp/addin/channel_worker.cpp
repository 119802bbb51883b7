#include "rdp/addin/channel_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "client/channel_conn.h"

namespace mmr::rdp {

// One stream: the embedded core's channel connection on one end of a socket pair.
struct ChannelWorker::Stream {
    uint32_t id = 0;
    int fd = -1;  // our end
    std::unique_ptr<client::ChannelConn> conn;
    std::vector<uint8_t> to_core;  // bytes from the server the core has not taken yet
    uint64_t taken = 0;            // framed: taken by the core, not yet acknowledged
};

ChannelWorker::ChannelWorker(client::ClientCore& core, WorkerConfig config,
                             std::function<bool(const uint8_t*, size_t)> write)
    : core_(core), config_(config), write_(std::move(write)) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_[0] = wake_[1] = -1;
}

ChannelWorker::~ChannelWorker() {
    Stop();
    for (int fd : wake_)
        if (fd >= 0)
            close(fd);
}

void ChannelWorker::Start() {
    thread_ = std::thread([this] { Loop(); });
}

void ChannelWorker::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    const char b = 1;
    [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
    if (thread_.joinable())
        thread_.join();
}

bool ChannelWorker::Push(const uint8_t* data, size_t size) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (overflow_ || queued_ + size > config_.queue_limit) {
            overflow_ = true;
            return false;
        }
        queue_.emplace_back(data, data + size);
        queued_ += size;
    }
    const char b = 1;
    [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
    return true;
}

bool ChannelWorker::Framed() const {
    return framed_.load();
}
size_t ChannelWorker::Streams() const {
    return stream_count_.load();
}

void ChannelWorker::Send(const std::vector<uint8_t>& bytes) {
    if (!bytes.empty())
        write_(bytes.data(), bytes.size());
}

void ChannelWorker::OpenStream(uint32_t id) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        core_.Notice("cannot make a stream's socket pair: " + std::string(std::strerror(errno)));
        if (mode_ == Mode::kFramed) {
            std::vector<uint8_t> out;
            AppendFrame(&out, id, FrameType::kClose);
            Send(out);
        }
        return;
    }
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    auto s = std::make_unique<Stream>();
    s->id = id;
    s->fd = sv[0];
    s->conn = std::make_unique<client::ChannelConn>(core_, client::UniqueFd(sv[1]), ++next_index_);
    s->conn->Start();
    streams_[id] = std::move(s);
    stream_count_.store(streams_.size());
}

void ChannelWorker::CloseStream(uint32_t id, bool tell_bridge) {
    auto it = streams_.find(id);
    if (it == streams_.end())
        return;
    // Our end goes: the core's reader sees the channel end and ends its sessions.
    shutdown(it->second->fd, SHUT_RDWR);
    close(it->second->fd);
    done_.push_back(std::move(it->second->conn));
    streams_.erase(it);
    stream_count_.store(streams_.size());
    if (tell_bridge && mode_ == Mode::kFramed) {
        std::vector<uint8_t> out;
        AppendFrame(&out, id, FrameType::kClose);
        Send(out);
    }
}

void ChannelWorker::EndAll(const std::string& why) {
    core_.Notice("MMRVDX channel: " + why);
    while (!streams_.empty())
        CloseStream(streams_.begin()->first, true);
}

void ChannelWorker::OnFrame(const FrameHeader& h, const uint8_t* payload) {
    const bool open = streams_.count(h.stream) != 0;
    if (const char* bad = CheckFrame(h, false, open)) {
        core_.Notice("bad frame from the bridge (stream " + std::to_string(h.stream) + "): " + bad);
        if (open)
            CloseStream(h.stream, true);
        return;
    }
    switch (static_cast<FrameType>(h.type)) {
        case FrameType::kOpen:
            OpenStream(h.stream);
            return;
        case FrameType::kData: {
            Stream& s = *streams_.at(h.stream);
            s.to_core.insert(s.to_core.end(), payload, payload + h.length);
            return;
        }
        case FrameType::kClose:
            CloseStream(h.stream, false);
            return;
        default:
            return;  // ping: the bridge's keep-alive
    }
}

void ChannelWorker::OnBytes(const uint8_t* data, size_t size) {
    if (mode_ == Mode::kAsking) {
        head_.insert(head_.end(), data, data + size);
        if (head_.size() < 4)
            return;
        uint8_t id[4];
        std::memcpy(id, head_.data(), 4);
        const uint32_t first =
            id[0] | id[1] << 8 | id[2] << 16 | static_cast<uint32_t>(id[3]) << 24;
        if (first == kHelloId) {
            if (head_.size() < kHelloSize)
                return;
            if (DecodeHello(head_.data()) != kHelloAnswer) {
                EndAll("a hello answer that is not one");
                mode_ = Mode::kRaw;
                OpenStream(0);
                return;
            }
            mode_ = Mode::kFramed;
            framed_.store(true);
            std::vector<uint8_t> rest(head_.begin() + kHelloSize, head_.end());
            head_.clear();
            if (!rest.empty())
                OnBytes(rest.data(), rest.size());
            return;
        }
        // A command: the server side carries the channel raw (a Windows server, or a bridge
        // that heard no hello).
        mode_ = Mode::kRaw;
        OpenStream(0);
        std::vector<uint8_t> rest;
        rest.swap(head_);
        OnBytes(rest.data(), rest.size());
        return;
    }
    if (mode_ == Mode::kRaw) {
        auto it = streams_.find(0);
        if (it != streams_.end())
            it->second->to_core.insert(it->second->to_core.end(), data, data + size);
        return;
    }
    frames_.insert(frames_.end(), data, data + size);
    size_t at = 0;
    while (frames_.size() - at >= kFrameHeaderSize) {
        if (StartsHello(frames_.data() + at, frames_.size() - at)) {
            if (frames_.size() - at < kHelloSize)
                break;
            // The bridge opened its channel anew and answered our keep-alive hello: what
            // it carried before is gone.
            if (DecodeHello(frames_.data() + at) == kHelloAnswer)
                EndAll("the bridge started over");
            at += kHelloSize;
            continue;
        }
        const FrameHeader h = DecodeFrameHeader(frames_.data() + at);
        if (h.length > kMaxFramePayload) {
            // The framing is lost for good: every stream ends.
            EndAll("frame too long from the bridge; the channel's framing is lost");
            frames_.clear();
            return;
        }
        if (frames_.size() - at - kFrameHeaderSize < h.length)
            break;
        OnFrame(h, frames_.data() + at + kFrameHeaderSize);
        at += kFrameHeaderSize + h.length;
    }
    frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(at));
}

void ChannelWorker::Loop() {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto next_hello = started;
    for (;;) {
        std::deque<std::vector<uint8_t>> in;
        bool overflow = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_)
                break;
            in.swap(queue_);
            queued_ = 0;
            overflow = overflow_;
        }
        if (overflow) {
            EndAll("more than " + std::to_string(config_.queue_limit) +
                   " bytes came faster than the core took them; the channel ends here");
            break;
        }
        const auto now = Clock::now();
        // Asking: often at first, then once a second until an answer or a command comes.
        // Framed: once a second, so that a bridge that starts over finds us again.
        if ((mode_ == Mode::kAsking || mode_ == Mode::kFramed) && now >= next_hello) {
            std::vector<uint8_t> hello(kHelloSize);
            EncodeHello(kHelloAsk, hello.data(), mode_ == Mode::kFramed);
            Send(hello);
            const bool early = mode_ == Mode::kAsking && now - started < config_.hello_for;
            next_hello = now + (early ? config_.hello_every : std::chrono::milliseconds(1000));
        }
        for (auto& chunk : in)
            OnBytes(chunk.data(), chunk.size());

        // Into the core, and what it took acknowledged (framed).
        std::vector<uint8_t> out;
        std::vector<uint32_t> ended;
        for (auto& [id, s] : streams_) {
            while (!s->to_core.empty()) {
                if (config_.stop_reading_after > 0 && fed_ >= config_.stop_reading_after)
                    break;
                size_t size = s->to_core.size();
                if (config_.stop_reading_after > 0)
                    size = std::min<uint64_t>(size, config_.stop_reading_after - fed_);
                const ssize_t n = send(s->fd, s->to_core.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0)
                    break;
                s->to_core.erase(s->to_core.begin(), s->to_core.begin() + n);
                s->taken += static_cast<uint64_t>(n);
                fed_ += static_cast<uint64_t>(n);
            }
            if (mode_ == Mode::kFramed && s->taken > 0) {
                const uint32_t n = static_cast<uint32_t>(s->taken);
                const uint8_t count[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                          static_cast<uint8_t>(n >> 16),
                                          static_cast<uint8_t>(n >> 24)};
                AppendFrame(&out, id, FrameType::kAck, count);
                s->taken = 0;
            }
            // What the core answers.
            uint8_t buf[16 * 1024];
            for (;;) {
                const ssize_t n = recv(s->fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    if (mode_ == Mode::kFramed)
                        AppendFrame(&out, id, FrameType::kData, std::span<const uint8_t>(buf, n));
                    else
                        out.insert(out.end(), buf, buf + n);
                    continue;
                }
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    ended.push_back(id);
                break;
            }
        }
        Send(out);
        for (uint32_t id : ended) {
            if (mode_ == Mode::kRaw) {
                // The core dropped the channel (a drop policy or a fault): a raw channel has
                // no other stream, so a fresh core connection takes the next server.
                CloseStream(id, false);
                OpenStream(0);
            } else {
                CloseStream(id, true);
            }
        }
        for (auto it = done_.begin(); it != done_.end();)
            it = (*it)->Finished() ? done_.erase(it) : it + 1;

        std::vector<pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        for (auto& [id, s] : streams_)
            fds.push_back(
                {s->fd, static_cast<short>(POLLIN | (s->to_core.empty() ? 0 : POLLOUT)), 0});
        poll(fds.data(), fds.size(), mode_ == Mode::kAsking ? 50 : 200);
        char b[256];
        while (read(wake_[0], b, sizeof b) > 0) {
        }
    }
    while (!streams_.empty())
        CloseStream(streams_.begin()->first, false);
    done_.clear();
}

}  // namespace mmr::rdp
