/*
 * Carries bytes between local server connections (a Unix socket, a loopback TCP port) and one
 * virtual channel, on a single thread. Listen makes the endpoints, then Run repeats Step, which
 * opens the channel, waits for a hello to choose raw or framed mode, and moves bytes with
 * non-blocking calls around one poll. Channel bytes go through OnChannelBytes into a connection's
 * to_server and out by WriteServer; ReadServer fills to_client, FillChannel moves it to chan_out_
 * and FlushChannel writes that to the port. Stop and Figures may be called from other threads
 * while Run works; the connections and queues belong to Run's thread.
 */
#include "rdp/bridge/bridge.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rdp/mux/mux_frame.h"

namespace mmr::rdp {

namespace {

constexpr size_t kChunk = 16 * 1024;        // bytes of one server read, one DATA frame
constexpr size_t kChannelHigh = 64 * 1024;  // channel bytes queued before the next fill

// The uid that owns the loopback TCP connection from `peer_port` to `our_port`, as the
// kernel lists it in /proc/net/tcp; -1 when it cannot be found.
long long TcpPeerUid(uint16_t peer_port, uint16_t our_port) {
    std::FILE* f = std::fopen("/proc/net/tcp", "re");
    if (f == nullptr)
        return -1;
    char line[512];
    long long uid = -1;
    while (uid < 0 && std::fgets(line, sizeof line, f) != nullptr) {
        unsigned local_addr = 0, local_port = 0, rem_addr = 0, rem_port = 0;
        unsigned long owner = 0;
        // The row wanted is the peer's own socket, so its local port is peer_port and its remote
        // port is ours; the accepted socket's row has them the other way round. Ports are in hex:
        // 9C40 is 40000. The table's heading line does not yield five values and is passed over.
        if (std::sscanf(line, " %*d: %8x:%4x %8x:%4x %*x %*x:%*x %*x:%*x %*x %lu", &local_addr,
                        &local_port, &rem_addr, &rem_port, &owner) == 5 &&
            local_port == peer_port && rem_port == our_port)
            uid = static_cast<long long>(owner);
    }
    std::fclose(f);
    return uid;
}

long long Ms(BridgeClock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// One server connection with a queue for each direction. The descriptor is a plain int, so whoever
// drops a Conn must close it first, as CloseConn and ~Bridge do.
struct Bridge::Conn {
    int fd = -1;
    uint32_t stream = 0;
    bool tcp = false;
    std::vector<uint8_t> to_server;  // from the client, not yet taken by the server
    std::vector<uint8_t> to_client;  // from the server, not yet on the channel
    uint64_t unacked = 0;            // framed: on the channel, not yet taken by the client
    bool server_eof = false;
    bool full = false;
    BridgeClock::time_point full_since{};
    // What counts toward queue_limit. With 10000 bytes in to_client and 50000 unacked this is
    // 60000 when framed and 10000 when raw, as a raw channel has no acks.
    size_t Pending(bool mux) const { return to_client.size() + (mux ? unacked : 0); }
};

Bridge::Bridge(BridgeConfig config, std::unique_ptr<VcPort> port)
    : config_(std::move(config)), port_(std::move(port)) {
    if (!config_.trace)
        config_.trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    // Both ends are non-blocking, so Stop cannot hang on a full pipe and Step's draining read
    // ends. If the pipe fails, poll ignores the -1 and Stop is noticed at the next poll timeout.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_[0] = wake_[1] = -1;
}

Bridge::~Bridge() {
    for (auto& [id, c] : conns_)
        close(c->fd);
    for (auto [fd, tcp] : pending_)
        close(fd);
    if (port_)
        port_->Close();
    // The path is removed only when Listen got as far as making the socket.
    if (unix_fd_ >= 0) {
        close(unix_fd_);
        unlink(unix_path_.c_str());
    }
    if (tcp_fd_ >= 0)
        close(tcp_fd_);
    for (int fd : wake_)
        if (fd >= 0)
            close(fd);
}

void Bridge::Trace(const std::string& line) {
    config_.trace("mmr-rdp-bridge: " + line);
}

// Opens either endpoint or both: an empty channel_dir leaves out the Unix socket, a negative
// tcp_port the TCP one. On false, what was already opened is left to the destructor.
bool Bridge::Listen(std::string* error) {
    if (!config_.channel_dir.empty()) {
        const std::string& dir = config_.channel_dir;
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "channel directory " + dir + ": " + std::strerror(errno);
            return false;
        }
        struct stat st;
        // lstat does not follow a symbolic link, so a link in place of the directory is refused.
        // Mode 0755 passes, 0775 does not.
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            *error = "channel directory " + dir +
                     " must be a directory of this user that only it may write";
            return false;
        }
        unix_path_ = dir + "/MMRVDX";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path needs room for its terminating zero, hence >= and not >.
        if (unix_path_.size() >= sizeof addr.sun_path) {
            *error = unix_path_ + ": path too long for a Unix socket";
            return false;
        }
        std::memcpy(addr.sun_path, unix_path_.c_str(), unix_path_.size() + 1);
        unix_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // bind fails with EADDRINUSE on a path that exists, even when nobody listens there.
        unlink(unix_path_.c_str());  // a stale endpoint of an earlier bridge of this user
        if (unix_fd_ < 0 || bind(unix_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(unix_fd_, 16) != 0) {
            *error = unix_path_ + ": " + std::strerror(errno);
            return false;
        }
        chmod(unix_path_.c_str(), 0600);
    }
    if (config_.tcp_port >= 0) {
        tcp_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(tcp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(config_.tcp_port));
        socklen_t len = sizeof a;
        if (tcp_fd_ < 0 || bind(tcp_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(tcp_fd_, 16) != 0 ||
            getsockname(tcp_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            *error = "127.0.0.1:" + std::to_string(config_.tcp_port) + ": " + std::strerror(errno);
            return false;
        }
        // For port 0 the kernel picks one. getsockname has read the real port back into `a`, and
        // Accept needs it to find the peer's row.
        tcp_port_ = ntohs(a.sin_port);
    }
    return true;
}

void Bridge::Stop() {
    // The flag is set before the byte is written, so the Run loop sees it once the poll has been
    // woken.
    stop_.store(true);
    if (wake_[1] >= 0) {
        const char b = 1;
        [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
    }
}

BridgeFigures Bridge::Figures() const {
    std::lock_guard<std::mutex> lock(mu_);
    return published_;
}

// figures_ is changed without a lock by the running thread; other threads read only the copy made
// here under mu_.
void Bridge::Publish() {
    figures_.mux = mode_ == Mode::kMux;
    figures_.open = mode_ != Mode::kClosed;
    std::lock_guard<std::mutex> lock(mu_);
    published_ = figures_;
}

// The raw channel's single connection, or null. Admit sees to it that raw mode holds no more than
// one.
Bridge::Conn* Bridge::Attached() {
    return conns_.empty() ? nullptr : conns_.begin()->second.get();
}

void Bridge::Run() {
    while (!stop_.load())
        Step();
    // The iterator moves on before CloseConn erases its element. When framed, this queues close
    // frames, and the flush below sends as much as the port takes at once.
    for (auto it = conns_.begin(); it != conns_.end();)
        CloseConn((it++)->first, "the bridge stops", mode_ == Mode::kMux);
    FlushChannel();
    Publish();
}

void Bridge::TryOpen(BridgeClock::time_point now) {
    if (now < next_open_)
        return;
    // Set before the attempt, so a missing client or a failed open also waits out the reopen
    // interval.
    next_open_ = now + config_.reopen;
    // chansrv opens the channel for a while after its client has gone: wait for a client.
    if (!port_->ClientPresent())
        return;
    std::string why;
    if (!port_->Open(&why))
        return;
    ++figures_.opens;
    mode_ = Mode::kUndecided;
    opened_at_ = now;
    next_keepalive_ = now + config_.keepalive;
    hello_buf_.clear();
    frame_buf_.clear();
    chan_out_.clear();
    Trace("channel MMRVDX open; waiting up to " + std::to_string(config_.hello_window.count()) +
          " ms for the client's hello");
}

void Bridge::ChannelEnded(const std::string& why) {
    Trace("the client is gone (" + why + "): closing " + std::to_string(conns_.size()) +
          " server connection(s); reopening when a client comes back");
    ++figures_.client_gone;
    // There is no client left to tell, so no close frames are queued. Afterwards every Conn is
    // gone, so callers must not use a reference they held.
    for (auto it = conns_.begin(); it != conns_.end();)
        CloseConn((it++)->first, "the client is gone", false);
    for (auto [fd, tcp] : pending_)
        close(fd);
    pending_.clear();
    port_->Close();
    mode_ = Mode::kClosed;
    chan_out_.clear();
    next_open_ = config_.now() + config_.reopen;
}

void Bridge::Accept(int listen_fd, bool tcp) {
    for (;;) {
        // The listeners are non-blocking: the loop takes all waiting connections and ends when
        // accept4 has none.
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        // The endpoints are the session user's alone: a player of another user must not
        // reach this session's client. The Unix socket says its peer; a loopback TCP
        // peer is looked up in the kernel's table of connections.
        long long uid = -1;
        if (!tcp) {
            ucred cred{};
            socklen_t len = sizeof cred;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
                uid = cred.uid;
        } else {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
                uid = TcpPeerUid(ntohs(peer.sin_port), static_cast<uint16_t>(tcp_port_));
        }
        // A peer whose uid could not be found stays at -1, which matches no user, so it is refused
        // too.
        if (uid != static_cast<long long>(geteuid())) {
            Trace(std::string("refused a server connection (") + (tcp ? "tcp" : "unix") +
                  ") from uid " + (uid < 0 ? std::string("unknown") : std::to_string(uid)) +
                  ": the endpoint is this session user's");
            ++figures_.refused;
            close(fd);
            continue;
        }
        if (mode_ == Mode::kClosed) {
            Trace("no client holds the channel: server connection refused");
            ++figures_.refused;
            close(fd);
        } else if (mode_ == Mode::kUndecided) {
            // Held until Decide, since the first bytes sent depend on the mode. Its data waits
            // unread in the socket.
            pending_.emplace_back(fd, tcp);
        } else {
            Admit(fd, tcp);
        }
    }
}

// Takes over `fd`, closing it when refused. The mode must already be raw or framed.
void Bridge::Admit(int fd, bool tcp) {
    if (mode_ == Mode::kRaw && !conns_.empty()) {
        Trace("raw channel carries one server connection at a time: another refused");
        ++figures_.refused;
        close(fd);
        return;
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->tcp = tcp;
    c->stream = next_stream_++;
    // Stream 0 is the channel's own (Step sends its pings there), so the counter skips it when it
    // wraps.
    if (next_stream_ == 0)
        next_stream_ = 1;
    ++figures_.connections;
    // Queued before the connection can be read, so the open frame precedes the stream's data.
    if (mode_ == Mode::kMux)
        AppendFrame(&chan_out_, c->stream, FrameType::kOpen);
    Trace(std::string(mode_ == Mode::kMux ? "stream " : "raw connection ") +
          std::to_string(c->stream) + " opened (" + (tcp ? "tcp" : "unix") + ")");
    conns_[c->stream] = std::move(c);
}

void Bridge::Decide(Mode mode) {
    mode_ = mode;
    Trace(mode == Mode::kMux ? "the client's add-in said hello: framed streams"
                             : "no hello from the client: raw channel");
    if (mode == Mode::kMux) {
        uint8_t answer[kHelloSize];
        EncodeHello(kHelloAnswer, answer);
        // The answer goes in front, so the client gets it before the open frames that Admit queues
        // below.
        chan_out_.insert(chan_out_.begin(), answer, answer + kHelloSize);
    }
    std::vector<std::pair<int, bool>> waiting;
    // In raw mode the first waiting connection is taken and Admit refuses the others.
    waiting.swap(pending_);
    for (auto [fd, tcp] : waiting)
        Admit(fd, tcp);
    std::vector<uint8_t> rest;
    // Bytes read while undecided are handled again under the new mode, after the connections are
    // admitted so that raw bytes have somewhere to go. The swap empties hello_buf_ before the call
    // back into OnChannelBytes.
    rest.swap(hello_buf_);
    if (!rest.empty())
        OnChannelBytes(rest.data(), rest.size());
}

// Takes the channel's bytes in pieces of any size; a hello or frame may be split across calls.
void Bridge::OnChannelBytes(const uint8_t* data, size_t size) {
    if (mode_ == Mode::kUndecided) {
        hello_buf_.insert(hello_buf_.end(), data, data + size);
        // Too few bytes to tell. If no more come, Step chooses raw when the hello window ends and
        // Decide passes these on.
        if (hello_buf_.size() < kHelloSize)
            return;
        if (DecodeHello(hello_buf_.data()) != kHelloAsk) {
            Decide(Mode::kRaw);
            return;
        }
        // Hellos the add-in repeats before it has the answer are dropped with the first.
        while (hello_buf_.size() >= kHelloSize && DecodeHello(hello_buf_.data()) == kHelloAsk)
            hello_buf_.erase(hello_buf_.begin(), hello_buf_.begin() + kHelloSize);
        Decide(Mode::kMux);
        return;
    }
    if (mode_ == Mode::kRaw) {
        Conn* c = Attached();
        // A hello while no server is carried: the add-in asks late (its first hellos went
        // to an earlier open of the channel). Nothing is in flight, so the channel can
        // still become framed.
        if (c == nullptr && size >= kHelloSize && DecodeHello(data) == kHelloAsk) {
            Decide(Mode::kMux);
            size_t at = kHelloSize;
            while (size - at >= kHelloSize && DecodeHello(data + at) == kHelloAsk)
                at += kHelloSize;
            if (at < size)
                OnChannelBytes(data + at, size - at);
            return;
        }
        if (c == nullptr) {
            if (!(size == kHelloSize && DecodeHello(data)))  // a late repeat of a hello
                Trace("raw channel: " + std::to_string(size) +
                      " byte(s) from the client with no server connection dropped");
            return;
        }
        // The connection is closed rather than bytes dropped, since a gap would spoil the stream
        // for the server.
        if (c->to_server.size() + size > config_.queue_limit) {
            CloseConn(c->stream, "the server takes none of the client's bytes", false);
            return;
        }
        c->to_server.insert(c->to_server.end(), data, data + size);
        return;
    }
    // Framed. The payload of a refused over-long frame is skipped as it arrives.
    const size_t skipped = std::min<uint64_t>(skip_, size);
    // With 100000 bytes to skip and 65536 arriving, all are dropped and 34464 remain to skip.
    skip_ -= skipped;
    frame_buf_.insert(frame_buf_.end(), data + skipped, data + size);
    // `at` counts the bytes dealt with, so the buffer's front is erased once, after the loop.
    size_t at = 0;
    while (frame_buf_.size() - at >= kFrameHeaderSize) {
        // Hellos can stand between frames, so this test comes before the header is decoded; an
        // incomplete one waits in frame_buf_ for the next call.
        if (StartsHello(frame_buf_.data() + at, frame_buf_.size() - at)) {
            if (frame_buf_.size() - at < kHelloSize)
                break;
            const uint8_t* hello = frame_buf_.data() + at;
            if (DecodeHello(hello) == kHelloAsk && !HelloAgain(hello)) {
                // A first hello on a framed channel: the add-in has started over.
                Trace("the client's add-in said hello again: its streams start over");
                for (auto it = conns_.begin(); it != conns_.end();)
                    CloseConn((it++)->first, "the client's add-in started over", false);
                uint8_t answer[kHelloSize];
                EncodeHello(kHelloAnswer, answer);
                chan_out_.insert(chan_out_.end(), answer, answer + kHelloSize);
            }
            // The add-in's keep-alive hello: nothing to answer.
            at += kHelloSize;
            continue;
        }
        const FrameHeader h = DecodeFrameHeader(frame_buf_.data() + at);
        const size_t avail = frame_buf_.size() - at - kFrameHeaderSize;
        if (h.length > kMaxFramePayload) {
            // The null payload is fine because OnFrame returns on a refusal before reading it. The
            // part at hand is stepped over and skip_ takes the rest, so the buffer never has to
            // hold the long frame.
            OnFrame(h, nullptr, "frame too long");
            const size_t n = std::min<size_t>(avail, h.length);
            at += kFrameHeaderSize + n;
            skip_ = h.length - n;
            continue;
        }
        if (avail < h.length)
            break;
        // Looked up for each frame, since an earlier one in the same buffer may have closed the
        // stream.
        const bool open = conns_.count(h.stream) != 0;
        const char* refusal = CheckFrame(h, true, open);
        // Frames for a stream the bridge has closed may still be on their way: dropped
        // without a word.
        if (refusal != nullptr && !open && h.stream != 0 && h.stream < next_stream_ &&
            (h.type == static_cast<uint16_t>(FrameType::kData) ||
             h.type == static_cast<uint16_t>(FrameType::kClose) ||
             h.type == static_cast<uint16_t>(FrameType::kAck)))
            refusal = "";
        OnFrame(h, frame_buf_.data() + at + kFrameHeaderSize, refusal);
        at += kFrameHeaderSize + h.length;
    }
    frame_buf_.erase(frame_buf_.begin(), frame_buf_.begin() + static_cast<std::ptrdiff_t>(at));
}

// `refusal` has three meanings: null for a good frame, an empty string for one dropped silently,
// and text for a bad one, which is counted and closes its stream if open.
void Bridge::OnFrame(const FrameHeader& h, const uint8_t* payload, const char* refusal) {
    if (refusal != nullptr) {
        if (refusal[0] == '\0')
            return;
        ++figures_.bad_frames;
        Trace("bad frame from the client (stream " + std::to_string(h.stream) + ", type " +
              std::to_string(h.type) + ", " + std::to_string(h.length) + " bytes): " + refusal);
        if (conns_.count(h.stream) != 0)
            CloseConn(h.stream, std::string("bad frame: ") + refusal, true);
        return;
    }
    // at() throws for an unknown stream, so a null refusal must mean that the stream is open.
    Conn& c = *conns_.at(h.stream);
    switch (static_cast<FrameType>(h.type)) {
        case FrameType::kData:
            if (c.to_server.size() + h.length > config_.queue_limit) {
                CloseConn(h.stream, "the server takes none of the client's bytes", true);
                return;
            }
            c.to_server.insert(c.to_server.end(), payload, payload + h.length);
            return;
        case FrameType::kClose:
            // What the client sent before its close still goes to the server.
            WriteServer(c);
            CloseConn(h.stream, "the client closed the stream", false);
            return;
        case FrameType::kAck: {
            // Little-endian: the bytes 00 40 00 00 make 16384, one full kChunk.
            const uint32_t n = static_cast<uint32_t>(payload[0]) | payload[1] << 8 |
                               payload[2] << 16 | static_cast<uint32_t>(payload[3]) << 24;
            // Subtracting more than was sent would wrap the unsigned counter and make the queue
            // look full.
            if (n > c.unacked) {
                ++figures_.bad_frames;
                CloseConn(h.stream, "bad frame: ack for more bytes than were sent", true);
                return;
            }
            c.unacked -= n;
            return;
        }
        default:
            return;
    }
}

// Does nothing for an unknown stream. Otherwise the Conn is destroyed with whatever it still
// queued, so callers must not touch it afterwards; `stream` is a copy, so passing c.stream works.
void Bridge::CloseConn(uint32_t stream, const std::string& why, bool tell_client) {
    auto it = conns_.find(stream);
    if (it == conns_.end())
        return;
    Trace(std::string(mode_ == Mode::kMux ? "stream " : "raw connection ") +
          std::to_string(stream) + " closed: " + why);
    // Every server wait on this connection ends: the server sees its channel end.
    shutdown(it->second->fd, SHUT_RDWR);
    close(it->second->fd);
    conns_.erase(it);
    // Appended behind the data already queued, so the client gets that before the close.
    if (tell_client && mode_ == Mode::kMux)
        AppendFrame(&chan_out_, stream, FrameType::kClose);
}

void Bridge::ReadServer(Conn& c) {
    const bool mux = mode_ == Mode::kMux;
    uint8_t buf[kChunk];
    while (c.Pending(mux) < config_.queue_limit) {
        // With 10000 bytes left under the limit, recv asks for 10000 and not kChunk, so Pending
        // never passes queue_limit by reading. Once full, bytes stay in the socket, which in time
        // holds the server back.
        const size_t room = std::min(sizeof buf, config_.queue_limit - c.Pending(mux));
        const ssize_t n = recv(c.fd, buf, room, 0);
        if (n > 0) {
            c.to_client.insert(c.to_client.end(), buf, buf + n);
            continue;
        }
        // Only marks the end: Step closes the connection once to_client has been moved to the
        // channel.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            c.server_eof = true;
        return;
    }
}

// True means the connection still stands, even with bytes left for the next POLLOUT; false means
// the server's end is gone. MSG_NOSIGNAL turns a broken pipe into an error instead of a signal
// that would end the process.
bool Bridge::WriteServer(Conn& c) {
    while (!c.to_server.empty()) {
        const ssize_t n =
            send(c.fd, c.to_server.data(), c.to_server.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.to_server.erase(c.to_server.begin(), c.to_server.begin() + n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
        return false;
    }
    return true;
}

void Bridge::FillChannel() {
    if (mode_ == Mode::kRaw) {
        Conn* c = Attached();
        // Moves the whole queue at once, so chan_out_ can go past kChannelHigh by up to one
        // to_client.
        if (c != nullptr && !c->to_client.empty() && chan_out_.size() < kChannelHigh) {
            chan_out_.insert(chan_out_.end(), c->to_client.begin(), c->to_client.end());
            c->to_client.clear();
        }
        return;
    }
    if (mode_ != Mode::kMux || conns_.empty())
        return;
    // One chunk per stream in turn, so that one busy player does not hold the others back.
    bool moved = true;
    while (chan_out_.size() < kChannelHigh && moved) {
        moved = false;
        // The search starts after the stream served last: with streams 1, 2 and 5 and rr_ at 2, it
        // tries 5, then 1, then 2.
        auto it = conns_.upper_bound(rr_);
        for (size_t k = 0; k < conns_.size(); ++k, ++it) {
            if (it == conns_.end())
                it = conns_.begin();
            Conn& c = *it->second;
            if (c.to_client.empty())
                continue;
            const size_t n = std::min(c.to_client.size(), kChunk);
            AppendFrame(&chan_out_, c.stream, FrameType::kData,
                        std::span<const uint8_t>(c.to_client.data(), n));
            c.to_client.erase(c.to_client.begin(),
                              c.to_client.begin() + static_cast<std::ptrdiff_t>(n));
            // Counted as soon as it is queued, so moving bytes from to_client leaves Pending the
            // same; only the client's ack lowers it.
            c.unacked += n;
            rr_ = c.stream;
            moved = true;
            break;
        }
    }
}

// True does not mean everything was sent, only that the channel still stands. On false
// ChannelEnded has already closed all connections.
bool Bridge::FlushChannel() {
    while (!chan_out_.empty() && mode_ != Mode::kClosed) {
        const long n = port_->Write(chan_out_.data(), chan_out_.size());
        if (n < 0) {
            ChannelEnded("a write to the channel failed");
            return false;
        }
        if (n == 0)
            return true;  // chansrv's socket is full: again at POLLOUT
        chan_out_.erase(chan_out_.begin(), chan_out_.begin() + n);
    }
    return true;
}

void Bridge::Step() {
    const auto now = config_.now();
    if (mode_ == Mode::kClosed)
        TryOpen(now);
    if (mode_ == Mode::kUndecided && now - opened_at_ >= config_.hello_window)
        Decide(Mode::kRaw);

    if (mode_ != Mode::kClosed && now >= next_keepalive_) {
        next_keepalive_ = now + config_.keepalive;
        // A ping can be sent only when framed; on a raw channel the client would take it for data,
        // so the port is asked instead.
        if (mode_ == Mode::kMux)
            AppendFrame(&chan_out_, 0, FrameType::kPing);
        else if (!port_->ClientPresent())
            ChannelEnded("the channel can no longer be opened");
    }

    // Stalled clients: a queue that stays full past the write-stall limit.
    for (auto it = conns_.begin(); it != conns_.end();) {
        Conn& c = *(it++)->second;
        const bool full = c.Pending(mode_ == Mode::kMux) >= config_.queue_limit;
        // The clock starts when the queue becomes full and starts afresh if it has dropped below
        // the limit in between.
        if (full && !c.full)
            c.full_since = now;
        c.full = full;
        if (full && now - c.full_since > config_.stall_limit) {
            ++figures_.stalled;
            CloseConn(c.stream,
                      "stalled client: " + std::to_string(config_.queue_limit) +
                          " bytes queued for " + std::to_string(Ms(now - c.full_since)) + " ms",
                      true);
        }
    }

    // Done before the poll set is built, so POLLOUT is asked for only when the port did not take
    // everything.
    FillChannel();
    if (!FlushChannel()) {
        Publish();
        return;
    }

    // The order is the wake pipe, the listeners, the port if open, then the connections. port_at
    // and conn_at mark the borders, and streams[k] names the connection at fds[conn_at + k].
    std::vector<pollfd> fds;
    std::vector<uint32_t> streams;
    fds.push_back({wake_[0], POLLIN, 0});
    if (unix_fd_ >= 0)
        fds.push_back({unix_fd_, POLLIN, 0});
    if (tcp_fd_ >= 0)
        fds.push_back({tcp_fd_, POLLIN, 0});
    const size_t port_at = fds.size();
    if (mode_ != Mode::kClosed)
        fds.push_back(
            {port_->Fd(), static_cast<short>(POLLIN | (chan_out_.empty() ? 0 : POLLOUT)), 0});
    const size_t conn_at = fds.size();
    const bool mux = mode_ == Mode::kMux;
    for (auto& [id, c] : conns_) {
        short ev = 0;
        // A full queue stops the reading, and so does an undecided mode. poll still reports
        // hang-ups and errors when no event is asked for.
        if (!c->server_eof && c->Pending(mux) < config_.queue_limit && mode_ != Mode::kUndecided)
            ev |= POLLIN;
        if (!c->to_server.empty())
            ev |= POLLOUT;
        fds.push_back({c->fd, ev, 0});
        streams.push_back(id);
    }
    Publish();
    const int timeout = 50;  // the clock's checks above run at least this often
    if (poll(fds.data(), fds.size(), timeout) <= 0)
        return;
    if (fds[0].revents & POLLIN) {
        char b[64];
        while (read(wake_[0], b, sizeof b) > 0) {
        }
    }
    // Connections admitted here are not in `streams` and get their first poll in the next round.
    for (size_t i = 1; i < port_at; ++i)
        if (fds[i].revents & POLLIN)
            Accept(fds[i].fd, fds[i].fd == tcp_fd_);
    // port_at < conn_at says that the port has an entry in this poll set.
    if (mode_ != Mode::kClosed && port_at < conn_at &&
        (fds[port_at].revents & (POLLIN | POLLHUP | POLLERR))) {
        uint8_t buf[64 * 1024];
        // At most 16 reads of 64 KiB, or 1 MiB, so a busy client cannot keep the servers waiting.
        for (int rounds = 0; rounds < 16 && mode_ != Mode::kClosed; ++rounds) {
            const long n = port_->Read(buf, sizeof buf);
            if (n < 0) {
                ChannelEnded("the channel's read failed");
                break;
            }
            if (n == 0)
                break;
            OnChannelBytes(buf, static_cast<size_t>(n));
        }
    }
    for (size_t k = 0; k < streams.size(); ++k) {
        // Looked up by id, since the channel bytes handled above may have closed the stream after
        // the poll set was built.
        auto it = conns_.find(streams[k]);
        if (it == conns_.end())
            continue;
        Conn& c = *it->second;
        const short re = fds[conn_at + k].revents;
        // The channel may have just added bytes for a connection polled without POLLOUT; trying at
        // once saves a round, and the send does not block.
        if (re & POLLOUT || !c.to_server.empty()) {
            if (!WriteServer(c)) {
                CloseConn(c.stream, "the server's end is gone", true);
                continue;
            }
        }
        // On a hang-up too, the server's last bytes are read before the end is seen.
        if (re & (POLLIN | POLLHUP | POLLERR))
            ReadServer(c);
        // Waits until FillChannel has taken the last of to_client, so the close frame follows the
        // final data.
        if (c.server_eof && c.to_client.empty())
            CloseConn(c.stream, "the server closed its end", true);
    }
}

}  // namespace mmr::rdp
