// State that the client's threads share: configuration, log, counters, the first fatal
// protocol error and the stop signal. Owned by Client; outlives every connection thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "client/config.h"
#include "client/fd_io.h"
#include "client/json_log.h"
#include "client/stats.h"

namespace mmr::client {

class ClientCore {
public:
    explicit ClientCore(ClientConfig config) : config_(std::move(config)) {}

    const ClientConfig& config() const { return config_; }
    JsonLog& log() { return log_; }
    int stop_fd() const { return stop_.Fd(); }
    void SignalStop() { stop_.Signal(); }

    // Changes the counters under the lock and wakes every waiter.
    template <class F>
    void Update(F&& change) {
        std::lock_guard<std::mutex> lock(mu_);
        change(stats_);
        OnChange();
        cv_.notify_all();
    }
    ClientStats Stats() const;

    // A server that speaks nonsense: the first cause is kept, logged and ends the client.
    void Fatal(const std::string& cause);
    std::string FatalError() const;

    // A line for the operator (stderr by default).
    void Notice(const std::string& text);
    void SetNoticeSink(std::function<void(const std::string&)> sink);

    bool WaitUntil(const std::function<bool(const ClientStats&)>& pred,
                   std::chrono::milliseconds timeout);
    // true when the client should end: a fatal error, or (with once) the last session has
    // been destroyed, its channel closed and its AV connections have drained (or a grace
    // period has passed).
    bool WaitDone(std::chrono::milliseconds timeout);

private:
    void OnChange();  // under mu_
    bool DoneLocked(std::chrono::steady_clock::time_point now) const;

    const ClientConfig config_;
    JsonLog log_;
    StopSignal stop_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    ClientStats stats_;           // guarded by mu_
    std::string fatal_;           // guarded by mu_
    bool all_destroyed_ = false;  // guarded by mu_: sessions and channels went back to none
    std::chrono::steady_clock::time_point destroyed_at_;  // guarded by mu_
    std::function<void(const std::string&)> notice_;      // guarded by mu_
};

}  // namespace mmr::client
