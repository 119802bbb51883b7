// mmr-client's front end on the client core: listens on the session's channel endpoint (and
// optionally loopback TCP), and for each connection it accepts runs a channel of the core
// (ChannelConn) with the socket as its transport and a reader that pushes what the socket
// delivers. Tests run it in-process; mmr-client's main wraps it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client_core.h"
#include "client/config.h"
#include "client/stats.h"

namespace mmr::client {

class SocketChannel;

class Client {
public:
    explicit Client(ClientConfig config);
    ~Client();  // Stop(); never from the client's own callbacks
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Before Start: every JSON log line also goes to `sink`; operator notices go to
    // `notice` instead of stderr.
    void SetLogSink(std::function<void(const std::string&)> sink);
    void SetNoticeSink(std::function<void(const std::string&)> notice);

    // Opens the log and listens on the endpoint. false with the cause in *error.
    bool Start(std::string* error);
    // Ends every connection and thread and removes the endpoint. Idempotent. From the
    // client's own callbacks (notice, log) it only ends them; the destructor joins.
    void Stop();

    const std::string& endpoint() const { return endpoint_; }
    // The loopback TCP channel endpoint as bound ("127.0.0.1:PORT"); empty without one.
    const std::string& tcp_endpoint() const { return tcp_endpoint_; }
    ClientStats Stats() const { return core_.Stats(); }
    // Waits (bounded) until `pred` holds for the counters.
    bool WaitUntil(const std::function<bool(const ClientStats&)>& pred,
                   std::chrono::milliseconds timeout) {
        return core_.WaitUntil(pred, timeout);
    }
    // Waits (bounded) until the client should end: a protocol error, or with `once` the last
    // session destroyed and its channel closed.
    bool WaitDone(std::chrono::milliseconds timeout) { return core_.WaitDone(timeout); }
    // The server's first protocol error, empty when none.
    std::string FatalError() const { return core_.FatalError(); }
    // Writes the summary as the log's last line.
    void LogSummary();
    // The client's log, for the front end's own lines (the presentation's).
    JsonLog& log() { return core_.log(); }

private:
    void ListenLoop(int listen_fd);

    ClientCore core_;
    std::string endpoint_;
    UniqueFd listen_fd_;
    std::string tcp_endpoint_;
    UniqueFd tcp_fd_;
    std::thread tcp_listener_;
    std::atomic<int> conn_index_{0};
    dev_t endpoint_dev_ = 0;  // identity of the socket file we made
    ino_t endpoint_ino_ = 0;
    std::thread listener_;
    std::mutex mu_;
    std::vector<std::unique_ptr<SocketChannel>> conns_;  // guarded by mu_
    bool stopped_ = false;                               // guarded by mu_
};

}  // namespace mmr::client
