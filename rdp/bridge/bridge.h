// mmr-rdp-bridge's core: owns the session's one MMRVDX channel and carries the server
// connections of the session over it. Raw (one connection, byte for byte) unless the
// client's add-in says hello, then framed streams (rdp/mux). One thread polls everything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rdp/bridge/vc_port.h"
#include "rdp/mux/mux_frame.h"

namespace mmr::rdp {

using BridgeClock = std::chrono::steady_clock;

struct BridgeConfig {
    std::string channel_dir;        // listens on channel_dir/MMRVDX; empty: none
    int tcp_port = -1;              // listens on 127.0.0.1:tcp_port (0: any); -1: none
    size_t queue_limit = 4u << 20;  // bytes a server connection may have on their way to the client
    std::chrono::milliseconds stall_limit{8000};  // a full queue held this long: stalled client
    std::chrono::milliseconds keepalive{1000};
    std::chrono::milliseconds hello_window{1500};  // after an open, how long a hello may take
    std::chrono::milliseconds reopen{250};         // retry of the open while no client has it
    std::function<BridgeClock::time_point()> now = [] { return BridgeClock::now(); };
    std::function<void(const std::string&)> trace;  // one line each; default stderr
};

struct BridgeFigures {
    uint64_t opens = 0;        // channel opens
    uint64_t client_gone = 0;  // channel ends seen
    uint64_t connections = 0;  // server connections carried
    uint64_t refused = 0;      // server connections closed at once
    uint64_t stalled = 0;      // closed for a full queue past the stall limit
    uint64_t bad_frames = 0;   // frames from the client refused
    bool mux = false;          // the channel now open is framed
    bool open = false;
};

class Bridge {
public:
    Bridge(BridgeConfig config, std::unique_ptr<VcPort> port);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Makes the endpoints. false with why in *error.
    bool Listen(std::string* error);
    // Runs until Stop(). Call once.
    void Run();
    // From any thread (or a signal handler): Run returns soon.
    void Stop();

    std::string unix_endpoint() const { return unix_path_; }
    int tcp_port() const { return tcp_port_; }
    BridgeFigures Figures() const;

private:
    struct Conn;
    enum class Mode { kClosed, kUndecided, kRaw, kMux };

    void Trace(const std::string& line);
    void Step();
    void TryOpen(BridgeClock::time_point now);
    void ChannelEnded(const std::string& why);
    void Accept(int listen_fd, bool tcp);
    void Admit(int fd, bool tcp);
    void Decide(Mode mode);
    void OnChannelBytes(const uint8_t* data, size_t size);
    void OnFrame(const FrameHeader& h, const uint8_t* payload, const char* refusal);
    void ReadServer(Conn& c);
    bool WriteServer(Conn& c);
    void FillChannel();
    bool FlushChannel();
    void CloseConn(uint32_t stream, const std::string& why, bool tell_client);
    void Publish();
    Conn* Attached();

    BridgeConfig config_;
    std::unique_ptr<VcPort> port_;
    Mode mode_ = Mode::kClosed;
    BridgeClock::time_point next_open_{};
    BridgeClock::time_point opened_at_{};
    BridgeClock::time_point next_keepalive_{};
    std::vector<uint8_t> hello_buf_;  // first client bytes while undecided
    std::vector<uint8_t> chan_out_;   // bytes for the channel, in order
    std::vector<uint8_t> frame_buf_;  // client frames not yet whole
    uint64_t skip_ = 0;               // bytes of a refused over-long frame still to come
    std::map<uint32_t, std::unique_ptr<Conn>> conns_;
    std::vector<std::pair<int, bool>> pending_;  // accepted while undecided (fd, tcp)
    uint32_t next_stream_ = 1;
    uint32_t rr_ = 0;  // round-robin position among streams
    int unix_fd_ = -1, tcp_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::string unix_path_;
    int tcp_port_ = -1;
    std::atomic<bool> stop_{false};
    BridgeFigures figures_;  // Run's thread only; Publish() copies it
    mutable std::mutex mu_;
    BridgeFigures published_;  // guarded by mu_
};

}  // namespace mmr::rdp
