// The add-in's own thread: takes the channel's bytes from FreeRDP's callbacks through a
// bounded queue, finds out whether the bridge frames the channel, and feeds each stream to
// a client core of its own (client/api/mmr_client.h). What a core answers goes out through
// the write function, framed when the channel is.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/api/mmr_client.h"
#include "rdp/mux/mux_frame.h"

namespace mmr::rdp {

struct WorkerConfig {
    // Channel bytes held (queued, or handed to a stream's core and not taken) before the
    // add-in ends the channel rather than block FreeRDP or grow without bound.
    size_t queue_limit = 32u << 20;
    std::chrono::milliseconds hello_every{250};
    std::chrono::milliseconds hello_for{5000};  // then once a second
    // Tests of a client that stops reading: once the core has taken this many bytes of the
    // channel, nothing more is fed to it or acknowledged. 0: never.
    uint64_t stop_reading_after = 0;
    // Tests of a plain client, as a Windows client is: no hello, so the channel stays raw.
    bool plain = false;
};

class ChannelWorker {
public:
    // `write` sends one message on the channel, from any thread; it must not block (FreeRDP
    // queues it). `core` is the configuration of each stream's core; `log_line` gets every
    // JSON log line of every core, `notice` the operator's lines.
    ChannelWorker(client::CoreConfig core, WorkerConfig config,
                  std::function<bool(const uint8_t*, size_t)> write,
                  std::function<void(int stream_index, const std::string&)> log_line,
                  std::function<void(const std::string&)> notice);
    ~ChannelWorker();  // Stop()
    ChannelWorker(const ChannelWorker&) = delete;
    ChannelWorker& operator=(const ChannelWorker&) = delete;

    void Start();
    void Stop();
    // From FreeRDP's thread: never blocks. false when the queue is over its bound (the
    // channel then ends on the worker's side).
    bool Push(const uint8_t* data, size_t size);

    bool Framed() const;
    size_t Streams() const;

private:
    struct Stream;
    void Loop();
    void OnBytes(const uint8_t* data, size_t size);
    void OnFrame(const FrameHeader& h, const uint8_t* payload);
    void OpenStream(uint32_t id);
    void CloseStream(uint32_t id, bool tell_bridge);
    void Send(const std::vector<uint8_t>& bytes);
    void EndAll(const std::string& why);
    void Wake();

    const client::CoreConfig core_config_;
    std::function<void(int, const std::string&)> log_line_;
    std::function<void(const std::string&)> notice_;
    const WorkerConfig config_;
    std::function<bool(const uint8_t*, size_t)> write_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<uint8_t>> queue_;  // guarded by mu_
    size_t queued_ = 0;                       // guarded by mu_
    bool overflow_ = false;                   // guarded by mu_
    bool stop_ = false;                       // guarded by mu_
    int wake_[2] = {-1, -1};
    std::thread thread_;

    // The worker thread's own state.
    enum class Mode { kAsking, kRaw, kFramed };
    Mode mode_ = Mode::kAsking;
    std::vector<uint8_t> head_;    // first bytes while asking
    std::vector<uint8_t> frames_;  // framed: bytes not yet a whole frame
    std::map<uint32_t, std::unique_ptr<Stream>> streams_;
    std::vector<std::unique_ptr<Stream>> done_;  // closed, their cores still ending
    int next_index_ = 0;
    std::atomic<uint64_t> fed_{0};  // channel bytes the cores have taken, all streams
    // Bytes handed to the streams that their cores have not taken: they count toward the
    // bound as much as what waits in queue_.
    std::atomic<size_t> held_{0};
    std::atomic<bool> framed_{false};
    std::atomic<size_t> stream_count_{0};
};

}  // namespace mmr::rdp
