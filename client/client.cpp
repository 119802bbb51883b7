/*
 * Accepts channel connections on a Unix-domain socket and, if configured, on loopback TCP, and
 * feeds what each socket delivers to a channel of the core. Start binds the endpoints and runs one
 * ListenLoop thread for each; the loop makes a SocketChannel per accepted connection and destroys
 * it once its threads have ended. The listeners and Stop share the connection list under mu_, and
 * the core's stop descriptor ends their waits and the socket readers' waits.
 */
#include "client/client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>

#include "client/channel_conn.h"
#include "client/channel_endpoint.h"
#include "client/socket_transport.h"
#include "platform/os/session.h"

namespace mmr::client {

// One accepted channel socket: the core's channel, and the thread that reads the socket
// into it.
class SocketChannel {
public:
    // Relies on the members' declaration order: transport_ is built first, fd_ is read from it,
    // and only then does conn_ take ownership.
    SocketChannel(ClientCore& core, UniqueFd fd, int index)
        : core_(core),
          transport_(new SocketTransport(std::move(fd), core.stop_fd())),
          fd_(transport_->fd()),
          conn_(core, std::unique_ptr<ChannelTransport>(transport_), index) {}
    ~SocketChannel() {
        // Closing first stops the queue, so a reader waiting in PushBytes on a full one returns
        // and can be joined. The join must finish before conn_ is destroyed, since ReadLoop uses
        // it.
        conn_.Close();
        if (reader_.joinable())
            reader_.join();
    }

    bool Start(std::string* error) {
        if (!conn_.Start(error))
            return false;
        if (core_.StartThread(
                &reader_, [this] { ReadLoop(); }, "channel socket reader", error))
            return true;
        conn_.Close("no thread");
        // No ReadLoop will run to set this, and Finished would otherwise stay false.
        reader_done_.store(true);
        return false;
    }
    bool Finished() { return reader_done_.load() && conn_.Finished(); }
    void Close() { conn_.Close("stopped"); }

private:
    void ReadLoop() {
        std::vector<uint8_t> buf(64 * 1024);
        for (;;) {
            if (WaitReadable(fd_, core_.stop_fd(), -1) != IoResult::kOk)
                break;
            // Readiness can be stale by the time of the read; without MSG_DONTWAIT the thread
            // could then block in recv, where the stop descriptor cannot wake it.
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            // A peer that closes with our answers unread shows up as a reset: its close all
            // the same. What it sent before is handled first.
            if (n <= 0)
                break;
            // While the queue is full this waits and the socket goes unread, so the peer is slowed
            // by the socket's own flow control.
            if (!conn_.PushBytes(buf.data(), static_cast<size_t>(n)))
                break;
        }
        conn_.PushClosed();
        reader_done_.store(true);
    }

    ClientCore& core_;
    SocketTransport* const transport_;  // owned by conn_
    const int fd_;
    ChannelConn conn_;
    std::atomic<bool> reader_done_{false};
    std::thread reader_;
};

Client::Client(ClientConfig config) : core_(std::move(config)) {
    core_.SetNoticeSink(
        [](const std::string& text) { std::fprintf(stderr, "mmr-client: %s\n", text.c_str()); });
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

// A failure part way leaves the earlier steps in place, such as a bound endpoint or a running TCP
// listener; Stop, which the destructor calls, undoes them.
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
        // The 200 ms timeout lets ended connections be reaped even when no new one arrives.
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
                // Here the stop descriptor is itself the one waited on, so kOk means stop. After a
                // plain timeout the loop goes on to reap, which may free descriptors for the next
                // accept.
                if (WaitReadable(core_.stop_fd(), -1, 100) == IoResult::kOk)
                    break;
            }
            if (fd >= 0) {
                auto conn = std::make_unique<SocketChannel>(core_, UniqueFd(fd), ++conn_index_);
                std::string why;
                if (conn->Start(&why)) {
                    std::lock_guard<std::mutex> lock(mu_);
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
        // Destroying a channel joins its threads, so it happens after mu_ is released and does not
        // hold up Stop or the other listener.
        finished.clear();
    }
}

void Client::Stop() {
    core_.SignalStop();
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_)
            return;
        if (core_.OnOwnThread()) {
            // From the client's own callback: end everything, join nothing here (a thread
            // cannot join itself); the destructor, or a Stop from outside, joins.
            for (auto& conn : conns_)
                conn->Close();
            // stopped_ is still false here, so the later Stop does not return early and performs
            // the joins.
            return;
        }
        stopped_ = true;
    }
    // Joined without mu_, because ListenLoop takes it. Once both listeners have ended nothing adds
    // to conns_, so the swap below catches every connection.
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
    // Joins the channels' threads with mu_ free: one of them may be in a callback that calls Stop
    // and needs the lock.
    conns.clear();
    if (listen_fd_.Valid()) {
        // Remove the endpoint only while it is still the socket this client made.
        struct stat st;
        // lstat does not follow a symbolic link put in the socket's place, and comparing device
        // and inode spares a file that another process has since created under the same path.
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
