#include "client/client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>

#include "client/channel_conn.h"
#include "client/channel_endpoint.h"
#include "client/socket_input.h"
#include "client/socket_transport.h"
#include "platform/os/session.h"

namespace mmr::client {

// One accepted channel socket: the core's channel, reading the socket on its own thread.
class SocketChannel {
public:
    SocketChannel(ClientCore& core, UniqueFd fd, int index)
        : transport_(new SocketTransport(std::move(fd), core.stop_fd())),
          conn_(core, std::unique_ptr<ChannelTransport>(transport_), index,
                std::make_unique<SocketInput>(transport_->fd())) {}

    bool Start(std::string* error) { return conn_.Start(error); }
    bool Finished() { return conn_.Finished(); }
    void Stop(const std::string& reason) { conn_.Stop(reason); }
    void Close(const std::string& reason) { conn_.Close(reason); }

private:
    SocketTransport* const transport_;  // owned by conn_
    ChannelConn conn_;                  // its destructor stops and joins
};

Client::Client(ClientConfig config) : core_(std::move(config)) {
    core_.SetNoticeSink(
        [](const std::string& text) { std::fprintf(stderr, "mmr-client: %s\n", text.c_str()); });
    // A sink that threw ends every channel now (its reads block on the socket, not on the
    // stop signal).
    core_.SetSinkFailureHandler([this](const std::string& cause) {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& conn : conns_)
            conn->Close(cause);
    });
}

Client::~Client() {
    Stop();
}

void Client::SetLogSink(std::function<void(const std::string&)> sink) {
    core_.SetLogSink(std::move(sink));
}

void Client::SetNoticeSink(std::function<void(const std::string&)> notice) {
    core_.SetNoticeSink(std::move(notice));
}

bool Client::Start(std::string* error) {
    if (!core_.config().log_path.empty() && !core_.log().Open(core_.config().log_path, error))
        return false;
    if (!PrepareFramesDir(core_.config().frames_dir, error))
        return false;
    std::string dir = core_.config().channel_dir.empty() ? mmr::os::SessionChannelDirectory()
                                                         : core_.config().channel_dir;
    listen_fd_ = ListenOnChannelEndpoint(dir, &endpoint_, error);
    if (!listen_fd_.Valid())
        return false;
    struct stat st;
    if (::stat(endpoint_.c_str(), &st) == 0) {
        endpoint_dev_ = st.st_dev;
        endpoint_ino_ = st.st_ino;
    }
    core_.log().Write(
        JsonLine().Str("rec", "event").Str("event", "listening").Str("endpoint", endpoint_));
    if (!core_.config().channel_tcp.empty()) {
        tcp_fd_ = ListenOnChannelTcp(core_.config().channel_tcp, &tcp_endpoint_, error);
        if (!tcp_fd_.Valid())
            return false;
        core_.log().Write(JsonLine()
                              .Str("rec", "event")
                              .Str("event", "listening")
                              .Str("endpoint", "tcp:" + tcp_endpoint_));
        if (!core_.StartThread(
                &tcp_listener_, [this] { ListenLoop(tcp_fd_.Get()); }, "channel listener", error))
            return false;
    }
    return core_.StartThread(
        &listener_, [this] { ListenLoop(listen_fd_.Get()); }, "channel listener", error);
}

void Client::ListenLoop(int listen_fd) {
    for (;;) {
        IoResult r = WaitReadable(listen_fd, core_.stop_fd(), 200);
        if (r == IoResult::kStopped || r == IoResult::kError)
            break;
        std::vector<std::unique_ptr<SocketChannel>> finished;
        if (r == IoResult::kOk) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 && errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                // Out of descriptors or memory: the pending connection stays, so back off
                // instead of spinning on it.
                core_.Notice("cannot accept a channel connection: " + ErrnoText(errno));
                if (WaitReadable(core_.stop_fd(), -1, 100) == IoResult::kOk)
                    break;
            }
            if (fd >= 0) {
                auto conn = std::make_unique<SocketChannel>(core_, UniqueFd(fd), ++conn_index_);
                std::string why;
                if (conn->Start(&why)) {
                    // Its handler may have stopped the client before it was listed here.
                    const std::string failure = core_.SinkFailure();
                    std::lock_guard<std::mutex> lock(mu_);
                    if (!failure.empty())
                        conn->Close(failure);
                    else if (stop_reason_)
                        conn->Stop(*stop_reason_);
                    conns_.push_back(std::move(conn));
                } else {
                    core_.Notice("cannot serve a channel connection: " + why);
                }
            }
        }
        // Reap connections whose threads have all ended.
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (auto it = conns_.begin(); it != conns_.end();) {
                if ((*it)->Finished()) {
                    finished.push_back(std::move(*it));
                    it = conns_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        finished.clear();
    }
}

void Client::Stop(const std::string& reason) {
    core_.SignalStop();
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_)
            return;
        if (!stop_reason_)
            stop_reason_ = reason;
        // Each channel still handles what the server had sent when the stop came.
        for (auto& conn : conns_)
            conn->Stop(reason);
        // From the client's own callback: join nothing here (a thread cannot join itself);
        // the destructor, or a Stop from outside, joins.
        if (core_.OnOwnThread())
            return;
        stopped_ = true;
    }
    if (listener_.joinable())
        listener_.join();
    if (tcp_listener_.joinable())
        tcp_listener_.join();
    tcp_fd_.Reset();
    std::vector<std::unique_ptr<SocketChannel>> conns;
    {
        std::lock_guard<std::mutex> lock(mu_);
        conns.swap(conns_);
    }
    conns.clear();
    if (listen_fd_.Valid()) {
        // Remove the endpoint only while it is still the socket this client made.
        struct stat st;
        if (::lstat(endpoint_.c_str(), &st) == 0 && st.st_dev == endpoint_dev_ &&
            st.st_ino == endpoint_ino_)
            ::unlink(endpoint_.c_str());
        listen_fd_.Reset();
    }
}

void Client::LogSummary() {
    core_.log().Write(SummaryLine(core_.Stats()));
}

}  // namespace mmr::client
