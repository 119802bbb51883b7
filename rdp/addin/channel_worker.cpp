#include "rdp/addin/channel_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <deque>
#include <mutex>

namespace mmr::rdp {

namespace {

// A core's answers onto the channel: raw as they are, or cut into DATA frames of its stream.
class StreamTransport : public client::ChannelTransport {
public:
    StreamTransport(std::function<bool(const uint8_t*, size_t)> write, bool framed, uint32_t id)
        : write_(std::move(write)), framed_(framed), id_(id) {}
    bool Write(const uint8_t* data, size_t size) override {
        if (cancelled_.load())
            return false;
        if (!framed_)
            return write_(data, size);
        std::vector<uint8_t> out;
        for (size_t at = 0; at < size; at += kMaxFramePayload)
            AppendFrame(
                &out, id_, FrameType::kData,
                std::span<const uint8_t>(data + at, std::min<size_t>(kMaxFramePayload, size - at)));
        return write_(out.data(), out.size());
    }
    void Cancel() override { cancelled_.store(true); }

private:
    std::function<bool(const uint8_t*, size_t)> write_;
    const bool framed_;
    const uint32_t id_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace

// One stream: a core of its own, fed by a thread of its own, since a core's PushBytes waits
// while its queue is full and one slow stream must not hold the others back.
struct ChannelWorker::Stream {
    uint32_t id = 0;
    std::unique_ptr<client::Core> core;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> pending;  // guarded by mu
    bool closing = false;                      // guarded by mu: no more input
    std::atomic<uint64_t> taken{0};            // framed: taken by the core, not yet acknowledged
    std::atomic<bool> ended{false};            // the core's channel has ended
    std::atomic<bool> fed_all{false};          // the feeder has ended
    std::thread feeder;
    std::atomic<size_t>* held = nullptr;  // the worker's count of bytes not yet taken

    ~Stream() {
        {
            std::lock_guard<std::mutex> lock(mu);
            closing = true;
        }
        cv.notify_all();
        if (core)
            core->Stop();
        if (feeder.joinable())
            feeder.join();
        core.reset();  // joins the core's threads
        for (const auto& chunk : pending)
            *held -= chunk.size();
    }
};

ChannelWorker::ChannelWorker(client::CoreConfig core, WorkerConfig config,
                             std::function<bool(const uint8_t*, size_t)> write,
                             std::function<void(int, const std::string&)> log_line,
                             std::function<void(const std::string&)> notice)
    : core_config_(std::move(core)),
      log_line_(std::move(log_line)),
      notice_(std::move(notice)),
      config_(config),
      write_(std::move(write)) {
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

void ChannelWorker::Wake() {
    const char b = 1;
    [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
}

void ChannelWorker::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    Wake();
    if (thread_.joinable())
        thread_.join();
}

bool ChannelWorker::Push(const uint8_t* data, size_t size) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (overflow_ || queued_ + held_.load() + size > config_.queue_limit) {
            overflow_ = true;
            return false;
        }
        queue_.emplace_back(data, data + size);
        queued_ += size;
    }
    Wake();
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
    auto s = std::make_unique<Stream>();
    s->id = id;
    s->held = &held_;
    Stream* raw = s.get();
    const int index = ++next_index_;
    client::CoreEvents events;
    events.notice = notice_;
    events.log_line = [this, index](const std::string& line) { log_line_(index, line); };
    events.closed = [this, raw](const std::string&) {
        raw->ended.store(true);
        raw->cv.notify_all();
        Wake();
    };
    // Each stream's presentation is numbered as its log lines are.
    client::CoreConfig config = core_config_;
    if (config.presentation)
        config.presentation = [make = core_config_.presentation, index](int) {
            return make(index);
        };
    std::string error;
    s->core = client::Core::Create(
        std::move(config), std::make_unique<StreamTransport>(write_, mode_ == Mode::kFramed, id),
        events, &error);
    if (!s->core) {
        notice_("the client core did not start for stream " + std::to_string(id) + ": " + error);
        if (mode_ == Mode::kFramed) {
            std::vector<uint8_t> out;
            AppendFrame(&out, id, FrameType::kClose);
            Send(out);
        }
        return;
    }
    s->feeder = std::thread([this, raw] {
        for (;;) {
            std::vector<uint8_t> chunk;
            {
                std::unique_lock<std::mutex> lock(raw->mu);
                raw->cv.wait(lock, [&] {
                    return raw->closing || !raw->pending.empty() || raw->ended.load();
                });
                if (raw->ended.load() || (raw->closing && raw->pending.empty()))
                    break;
                chunk = std::move(raw->pending.front());
                raw->pending.pop_front();
            }
            // Taken off the stream's hold: pushed below, or dropped by a stopped reader.
            const size_t chunk_size = chunk.size();
            struct Release {
                std::atomic<size_t>& held;
                size_t n;
                ~Release() { held -= n; }
            } release{held_, chunk_size};
            size_t size = chunk.size();
            if (config_.stop_reading_after > 0) {
                const uint64_t fed = fed_.load();
                if (fed >= config_.stop_reading_after)
                    continue;  // a client that stopped reading: its bytes go nowhere
                size = std::min<uint64_t>(size, config_.stop_reading_after - fed);
            }
            // Waits while the core's queue is full: only this stream waits.
            if (!raw->core->PushBytes(chunk.data(), size))
                break;
            fed_ += size;
            raw->taken += size;
            Wake();
        }
        bool closing;
        {
            std::lock_guard<std::mutex> lock(raw->mu);
            closing = raw->closing;
        }
        if (closing)
            raw->core->PushClosed();
        raw->fed_all.store(true);
        Wake();
    });
    streams_[id] = std::move(s);
    stream_count_.store(streams_.size());
}

void ChannelWorker::CloseStream(uint32_t id, bool tell_bridge) {
    auto it = streams_.find(id);
    if (it == streams_.end())
        return;
    // The core handles what it was given, then sees its channel end and ends its sessions.
    {
        std::lock_guard<std::mutex> lock(it->second->mu);
        it->second->closing = true;
    }
    it->second->cv.notify_all();
    done_.push_back(std::move(it->second));
    streams_.erase(it);
    stream_count_.store(streams_.size());
    if (tell_bridge && mode_ == Mode::kFramed) {
        std::vector<uint8_t> out;
        AppendFrame(&out, id, FrameType::kClose);
        Send(out);
    }
}

void ChannelWorker::EndAll(const std::string& why) {
    notice_("MMRVDX channel: " + why);
    while (!streams_.empty())
        CloseStream(streams_.begin()->first, true);
}

void ChannelWorker::OnFrame(const FrameHeader& h, const uint8_t* payload) {
    const bool open = streams_.count(h.stream) != 0;
    if (const char* bad = CheckFrame(h, false, open)) {
        notice_("bad frame from the bridge (stream " + std::to_string(h.stream) + "): " + bad);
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
            {
                std::lock_guard<std::mutex> lock(s.mu);
                s.pending.emplace_back(payload, payload + h.length);
            }
            held_ += h.length;
            s.cv.notify_all();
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
        if (it != streams_.end()) {
            {
                std::lock_guard<std::mutex> lock(it->second->mu);
                it->second->pending.emplace_back(data, data + size);
            }
            held_ += size;
            it->second->cv.notify_all();
        }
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
        if (!config_.plain && (mode_ == Mode::kAsking || mode_ == Mode::kFramed) &&
            now >= next_hello) {
            std::vector<uint8_t> hello(kHelloSize);
            EncodeHello(kHelloAsk, hello.data(), mode_ == Mode::kFramed);
            Send(hello);
            const bool early = mode_ == Mode::kAsking && now - started < config_.hello_for;
            next_hello = now + (early ? config_.hello_every : std::chrono::milliseconds(1000));
        }
        for (auto& chunk : in)
            OnBytes(chunk.data(), chunk.size());

        // What the cores took, acknowledged (framed); cores whose channel ended.
        std::vector<uint8_t> out;
        std::vector<uint32_t> ended;
        for (auto& [id, s] : streams_) {
            const uint64_t taken = s->taken.exchange(0);
            if (mode_ == Mode::kFramed && taken > 0) {
                const uint32_t n = static_cast<uint32_t>(taken);
                const uint8_t count[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                          static_cast<uint8_t>(n >> 16),
                                          static_cast<uint8_t>(n >> 24)};
                AppendFrame(&out, id, FrameType::kAck, count);
            }
            if (s->ended.load())
                ended.push_back(id);
        }
        Send(out);
        for (uint32_t id : ended) {
            if (mode_ == Mode::kRaw) {
                // The core dropped the channel (a drop policy or a fault): a raw channel has
                // no other stream, so a fresh core takes the next server.
                CloseStream(id, false);
                OpenStream(0);
            } else {
                CloseStream(id, true);
            }
        }
        for (auto it = done_.begin(); it != done_.end();)
            it = (*it)->fed_all.load() && (*it)->core->Ended() ? done_.erase(it) : it + 1;

        pollfd p{wake_[0], POLLIN, 0};
        poll(&p, 1, mode_ == Mode::kAsking ? 50 : 200);
        char b[256];
        while (read(wake_[0], b, sizeof b) > 0) {
        }
    }
    streams_.clear();
    done_.clear();
}

}  // namespace mmr::rdp
