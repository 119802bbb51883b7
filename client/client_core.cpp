#include "client/client_core.h"

#include <cstdio>

namespace mmr::client {
namespace {

// How long --once waits for AV connections to end after the last session was destroyed.
constexpr std::chrono::milliseconds kDrainGrace{2000};

}  // namespace

ClientStats ClientCore::Stats() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stats_;
}

void ClientCore::OnChange() {
    // The server closes its channel when its last session is destroyed; a session it broke
    // stays counted there, and its channel open, until the player lets go.
    bool none = stats_.sessions_seen > 0 && stats_.sessions_live == 0 && stats_.channels_open == 0;
    if (none && !all_destroyed_)
        destroyed_at_ = std::chrono::steady_clock::now();
    all_destroyed_ = none;
}

void ClientCore::Fatal(const std::string& cause) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!fatal_.empty())
            return;
        fatal_ = cause;
        cv_.notify_all();
    }
    log_.Write(JsonLine().Str("rec", "error").Str("cause", cause));
    Notice("protocol error: " + cause);
}

std::string ClientCore::FatalError() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fatal_;
}

void ClientCore::Notice(const std::string& text) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lock(mu_);
        sink = notice_;
    }
    if (sink)
        sink(text);
    else
        std::fprintf(stderr, "mmr-client: %s\n", text.c_str());
}

void ClientCore::SetNoticeSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(mu_);
    notice_ = std::move(sink);
}

bool ClientCore::WaitUntil(const std::function<bool(const ClientStats&)>& pred,
                           std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(stats_); });
}

bool ClientCore::DoneLocked(std::chrono::steady_clock::time_point now) const {
    if (!fatal_.empty())
        return true;
    if (!config_.once || !all_destroyed_)
        return false;
    return stats_.av_open == 0 || now - destroyed_at_ >= kDrainGrace;
}

bool ClientCore::WaitDone(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (DoneLocked(now))
            return true;
        if (now >= deadline)
            return false;
        // The drain grace is a deadline of its own, so wake at least every 50 ms.
        cv_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
    }
}

}  // namespace mmr::client
