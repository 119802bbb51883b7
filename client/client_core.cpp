/*
 * Keeps the counters, the first fatal cause and the first sink failure behind one mutex, and
 * notifies cv_ whenever one of them changes, so that WaitUntil and WaitDone can sleep in between.
 * Callbacks are copied under the lock but called after it is released, because they may call back
 * into the core. An exception from the notice or log sink ends up in SinkFailed, which raises the
 * stop signal. Fatal only records and reports its cause; the client ends when WaitDone sees it.
 */
#include "client/client_core.h"

#include <exception>
#include <filesystem>
#include <system_error>

namespace mmr::client {
namespace {

// How long --once waits for the channel to close and AV connections to end after the last
// session was destroyed.
constexpr std::chrono::milliseconds kDrainGrace{2000};

// The core whose thread this is, if any.
thread_local const ClientCore* t_owner = nullptr;

}  // namespace

ClientCore::ClientCore(ClientConfig config) : config_(std::move(config)) {}

ClientStats ClientCore::Stats() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stats_;
}

// Update calls this after the change and before the wake-up, so waiters see the flag and the time
// match the counters. The time is taken only on the step from live sessions to none: later counter
// changes do not restart the grace, while a new session clears the flag and its end takes a new
// time.
void ClientCore::OnChange() {
    // A session the server broke stays counted until its player lets go.
    bool none = stats_.sessions_seen > 0 && stats_.sessions_live == 0;
    if (none && !all_destroyed_)
        destroyed_at_ = std::chrono::steady_clock::now();
    all_destroyed_ = none;
}

// The cause must not be empty, since an empty fatal_ means that there is no error. Later causes
// return early, so one log record and one notice are written.
void ClientCore::Fatal(const std::string& cause) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!fatal_.empty())
            return;
        fatal_ = cause;
        cv_.notify_all();
    }
    // Done after mu_ is released: Notice locks it again, and a throwing log sink reaches
    // SinkFailed, which does too.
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
    if (!sink)
        return;
    try {
        sink(text);
    } catch (const std::exception& e) {
        SinkFailed(std::string("the notice sink threw: ") + e.what());
    } catch (...) {
        SinkFailed("the notice sink threw");
    }
}

void ClientCore::SetNoticeSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(mu_);
    notice_ = std::move(sink);
}

void ClientCore::SetLogSink(std::function<void(const std::string&)> sink) {
    // An empty sink is passed on as null; wrapped, it would throw on the first line and count as a
    // sink failure.
    if (!sink) {
        log_.SetSink(nullptr);
        return;
    }
    log_.SetSink([this, sink = std::move(sink)](const std::string& line) {
        try {
            sink(line);
        } catch (const std::exception& e) {
            SinkFailed(std::string("the log sink threw: ") + e.what());
        } catch (...) {
            SinkFailed("the log sink threw");
        }
    });
}

void ClientCore::SinkFailed(const std::string& cause) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!sink_failure_.empty())
            return;
        sink_failure_ = cause;
        handler = on_sink_failure_;
        cv_.notify_all();
    }
    // The handler runs before the stop signal and without mu_, so it can query the core.
    if (handler)
        handler(cause);
    SignalStop();
}

std::string ClientCore::SinkFailure() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sink_failure_;
}

void ClientCore::SetSinkFailureHandler(std::function<void(const std::string&)> handler) {
    std::lock_guard<std::mutex> lock(mu_);
    on_sink_failure_ = std::move(handler);
}

// `what` is kept as a bare pointer and read when the body fails, so it must outlive the thread; a
// string literal does.
bool ClientCore::StartThread(std::thread* out, std::function<void()> body, const char* what,
                             std::string* error) {
    try {
        *out = std::thread([this, body = std::move(body), what] {
            t_owner = this;
            // An exception that left the thread function would end the whole process through
            // std::terminate.
            try {
                body();
            } catch (const std::exception& e) {
                Notice(std::string(what) + " ended by an internal error: " + e.what());
            } catch (...) {
                Notice(std::string(what) + " ended by an internal error");
            }
        });
        return true;
    } catch (const std::exception& e) {
        *error = std::string("cannot start the ") + what + " thread: " + e.what();
        return false;
    }
}

bool ClientCore::OnOwnThread() const {
    return t_owner == this;
}

bool ClientCore::WaitUntil(const std::function<bool(const ClientStats&)>& pred,
                           std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate runs with mu_ held, so it must use the stats it is given and not call Stats().
    // On a timeout its last result is returned.
    return cv_.wait_for(lock, timeout, [&] { return pred(stats_); });
}

bool ClientCore::DoneLocked(std::chrono::steady_clock::time_point now) const {
    if (!fatal_.empty())
        return true;
    if (!config_.once || !all_destroyed_)
        return false;
    // If the last session goes at 10 s while an AV connection stays open, this turns true at 12 s,
    // or earlier once both counters reach 0.
    return (stats_.channels_open == 0 && stats_.av_open == 0) || now - destroyed_at_ >= kDrainGrace;
}

bool ClientCore::WaitDone(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        // Tested before the deadline, so a timeout of 0 still works as a poll.
        if (DoneLocked(now))
            return true;
        if (now >= deadline)
            return false;
        // The drain grace is a deadline of its own, so wake at least every 50 ms.
        cv_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
    }
}

bool PrepareFramesDir(const std::string& dir, std::string* error) {
    if (dir.empty())
        return true;
    std::error_code ec;
    // The result is ignored because it is also false when the directory already exists; ec and the
    // check below decide.
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) {
        *error = "cannot make the frames directory " + dir + ": " +
                 (ec ? ec.message() : std::string("not a directory"));
        return false;
    }
    return true;
}

}  // namespace mmr::client
