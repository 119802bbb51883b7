// State that the client's threads share: configuration, log, counters, the first fatal
// protocol error, the stop signal and the operator notices. Outlives every channel and
// thread it serves. The threads it starts are marked as its own, so that a Stop() can tell
// whether it runs on one of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "client/config.h"
#include "client/fd_io.h"
#include "client/json_log.h"
#include "client/stats.h"

namespace mmr::client {

class ClientCore {
public:
    explicit ClientCore(ClientConfig config);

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

    // A line for the operator, handed to the notice sink (none: dropped). Called with no
    // lock held.
    void Notice(const std::string& text);
    void SetNoticeSink(std::function<void(const std::string&)> sink);
    // Every log line also goes to `sink`, called outside the log's lock.
    void SetLogSink(std::function<void(const std::string&)> sink);

    // An embedder's sink threw: the first cause is kept, `on_sink_failure` (set by the owner)
    // ends what this core serves, and the stop signal is raised.
    void SinkFailed(const std::string& cause);
    std::string SinkFailure() const;
    void SetSinkFailureHandler(std::function<void(const std::string&)> handler);

    // Starts a thread marked as this core's, whose body's exceptions end in a notice. false
    // with the cause in *error when the thread cannot start.
    bool StartThread(std::thread* out, std::function<void()> body, const char* what,
                     std::string* error);
    // true on a thread that StartThread started for this core.
    bool OnOwnThread() const;

    bool WaitUntil(const std::function<bool(const ClientStats&)>& pred,
                   std::chrono::milliseconds timeout);
    // true when the client should end: a fatal error, or (with once) the last session has
    // been destroyed, and its channel has closed and its AV connections have drained, or a
    // grace period has passed (a channel may stay open across players).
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
    std::string sink_failure_;    // guarded by mu_
    bool all_destroyed_ = false;  // guarded by mu_: sessions went back to none
    std::chrono::steady_clock::time_point destroyed_at_;       // guarded by mu_
    std::function<void(const std::string&)> notice_;           // guarded by mu_
    std::function<void(const std::string&)> on_sink_failure_;  // guarded by mu_
};

// Creates the directory for saved frames (and its parents) when it is missing. false with
// the cause in *error.
bool PrepareFramesDir(const std::string& dir, std::string* error);

}  // namespace mmr::client
