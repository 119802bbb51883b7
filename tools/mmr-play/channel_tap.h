// A relay on the private session's channel endpoint to a client that already listens
// elsewhere: every record passes through unchanged, and each command, answer and message
// 16 is written down with its time, so that the server's view of the client can be shown
// and judged after the play.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netserver/session_stats.h"

namespace mmr::play {

struct TapEvent {
    enum class Kind { kCommand, kAnswer, kMessage16, kServerClosed, kClientClosed, kFault };
    Kind kind = Kind::kCommand;
    int connection = 0;  // channel opens, from 1
    double t_s = 0;      // since the tap started
    int32_t id = 0, session = 0, status = 0, length = 0;
    std::string note;  // kFault: what was wrong with the bytes
};

class ChannelTap {
public:
    ChannelTap() = default;
    ~ChannelTap();
    ChannelTap(const ChannelTap&) = delete;
    ChannelTap& operator=(const ChannelTap&) = delete;

    // Listens on `listen_path` and relays each connection to `client_path`. A command left
    // unanswered for `answer_limit_s` gets its channel closed (some waits of the server
    // have no end of their own): the play cannot hang on a silent client.
    bool Start(const std::string& listen_path, const std::string& client_path,
               double answer_limit_s, std::string* error);
    // Closes the listener and every relayed connection, and joins the threads.
    void Stop();
    std::vector<TapEvent> Events() const;
    // The client closed a channel the server had open (a drop), and what it was.
    bool ClientDropped(std::string* why) const;

private:
    struct Link;
    void AcceptLoop();
    void Pump(std::shared_ptr<Link> link, bool from_server);
    void Add(TapEvent e);

    void CutSilent();

    std::string client_path_;
    double answer_limit_s_ = 60;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::vector<TapEvent> events_;              // guarded by mu_
    std::vector<std::shared_ptr<Link>> links_;  // guarded by mu_
    std::vector<std::thread> pumps_;            // guarded by mu_
    double t0_ = 0;
};

// What the server side concluded about the client.
struct TapVerdict {
    bool passed = false;
    std::string cause;               // the first fault; empty on a pass
    int answered = 0;                // commands answered with their id
    double message16_s = -1;         // when the first message 16 came; -1: never
    std::vector<std::string> lines;  // one per command with its answer, then message 16
};

// `figures`: the session's link figures read before it ended (null: none could be read);
// `streams`: the graph sent media over the AV connection (not a URL the client plays).
TapVerdict JudgeTap(const std::vector<TapEvent>& events, const MmrSessionFigures* figures,
                    bool streams);

}  // namespace mmr::play
