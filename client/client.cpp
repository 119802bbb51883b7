/*
 * Opens the client's listening sockets, accepts channel connections on them and takes everything
 * down again. Start binds the Unix-domain endpoint and, when configured, a loopback TCP one, and
 * gives each a thread running ListenLoop. Both loops add accepted connections to the shared conns_
 * under mu_ and drop those that have ended. Stop signals through core_, joins the listeners and
 * only then destroys the remaining connections.
 */
#include "client/client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/channel_conn.h"
#include "client/channel_endpoint.h"
#include "platform/os/session.h"

namespace mmr::client {

Client::Client(ClientConfig config) : core_(std::move(config)) {}

Client::~Client() {
    // The listener threads must be joined before their std::thread members are destroyed, or the
    // process terminates.
    Stop();
}

void Client::SetLogSink(std::function<void(const std::string&)> sink) {
    core_.log().SetSink(std::move(sink));
}

void Client::SetNoticeSink(std::function<void(const std::string&)> notice) {
    core_.SetNoticeSink(std::move(notice));
}

bool Client::Start(std::string* error) {
    if (!core_.config().log_path.empty() && !core_.log().Open(core_.config().log_path, error))
        return false;
    std::string dir = core_.config().channel_dir.empty() ? mmr::os::SessionChannelDirectory()
                                                         : core_.config().channel_dir;
    listen_fd_ = ListenOnChannelEndpoint(dir, &endpoint_, error);
    if (!listen_fd_.Valid())
        return false;
    struct stat st;
    // Device and inode tell this socket file from one that another process may later put at the
    // same path; Stop compares them before it unlinks.
    if (::stat(endpoint_.c_str(), &st) == 0) {
        endpoint_dev_ = st.st_dev;
        endpoint_ino_ = st.st_ino;
    }
    core_.log().Write(
        JsonLine().Str("rec", "event").Str("event", "listening").Str("endpoint", endpoint_));
    // If this second listener fails, no thread is running yet, but the Unix endpoint is already
    // bound and stays until Stop or the destructor removes it.
    if (!core_.config().channel_tcp.empty()) {
        tcp_fd_ = ListenOnChannelTcp(core_.config().channel_tcp, &tcp_endpoint_, error);
        if (!tcp_fd_.Valid())
            return false;
        core_.log().Write(JsonLine()
                              .Str("rec", "event")
                              .Str("event", "listening")
                              .Str("endpoint", "tcp:" + tcp_endpoint_));
        tcp_listener_ = std::thread([this] { ListenLoop(tcp_fd_.Get()); });
    }
    listener_ = std::thread([this] { ListenLoop(listen_fd_.Get()); });
    return true;
}

void Client::ListenLoop(int listen_fd) {
    for (;;) {
        // The time limit brings an idle loop round to the reaping below even when no connection
        // comes in.
        IoResult r = WaitReadable(listen_fd, core_.stop_fd(), 200);
        if (r == IoResult::kStopped || r == IoResult::kError)
            break;
        std::vector<std::unique_ptr<ChannelConn>> finished;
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
                auto conn = std::make_unique<ChannelConn>(core_, UniqueFd(fd), ++conn_index_);
                conn->Start();
                std::lock_guard<std::mutex> lock(mu_);
                conns_.push_back(std::move(conn));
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
        // Destroyed after mu_ is released, so that ending a connection does not hold up the other
        // listener.
        finished.clear();
    }
}

void Client::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_)
            return;
        stopped_ = true;
    }
    core_.SignalStop();
    if (listener_.joinable())
        listener_.join();
    if (tcp_listener_.joinable())
        tcp_listener_.join();
    tcp_fd_.Reset();
    // With both listeners joined, nothing can be added to conns_ after this swap.
    std::vector<std::unique_ptr<ChannelConn>> conns;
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
        // Closed only after the unlink: once nobody listens, another client may take the path as
        // stale and replace it, and the unlink could then hit that client's socket.
        listen_fd_.Reset();
    }
}

void Client::LogSummary() {
    core_.log().Write(SummaryLine(core_.Stats()));
}

}  // namespace mmr::client
