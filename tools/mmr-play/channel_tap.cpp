/*
 * Relays each connection accepted on one Unix socket to a client's socket, and turns the recorded
 * traffic into a verdict. One thread accepts connections and cuts those whose client stays silent;
 * two pump threads per connection carry whole records, one in each direction. They share the event
 * list and the queues of waiting commands under mu_, and end one another by shutting the sockets
 * down. JudgeTap works on a copy of the events alone, so it can run while the relay is still
 * going.
 */
#include "tools/mmr-play/channel_tap.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

#include "netserver/records.h"

namespace mmr::play {
namespace {

// The steady clock has no meaningful zero, so only differences count: event times are taken
// against t0_.
double NowS() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The path has to fit with its terminating zero: where sun_path holds 108 bytes, 107 characters
// pass and 108 are refused rather than cut short.
bool FillAddress(const std::string& path, sockaddr_un* a) {
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (path.size() >= sizeof a->sun_path)
        return false;
    std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Reads exactly `n` bytes; false on end of stream or error.
bool ReadAll(int fd, uint8_t* p, size_t n) {
    // With n == 0 nothing is read and the result is true, so a record without payload passes.
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE, which would by default end the whole process.
        const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// Put together byte by byte, so neither the host's byte order nor the alignment of p matters: 10
// 01 00 00 (hex) gives 16 + 256 = 272.
int32_t Le32(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 |
                                static_cast<uint32_t>(p[3]) << 24);
}

std::string Name(int32_t id) {
    const char* n = MmrCommandName(id);
    return n != nullptr ? n : "message " + std::to_string(id);
}

}  // namespace

// Held by links_ and by both pumps. The descriptors are closed only when the last holder lets go,
// so a pump cannot end up reading from a number that has been closed and given to another file.
struct ChannelTap::Link {
    int id = 0;
    int server_fd = -1, client_fd = -1;
    std::atomic<bool> closing{false};
    std::deque<std::pair<int32_t, double>> waiting;  // commands not answered yet; tap's mu_
    ~Link() {
        if (server_fd >= 0)
            ::close(server_fd);
        if (client_fd >= 0)
            ::close(client_fd);
    }
    // Wakes a pump blocked in recv or send without closing the descriptors under it. Calling it
    // again does no harm, and both the pumps and Stop do so.
    void Shut() {
        closing = true;
        ::shutdown(server_fd, SHUT_RDWR);
        if (client_fd >= 0)
            ::shutdown(client_fd, SHUT_RDWR);
    }
};

ChannelTap::~ChannelTap() {
    Stop();
}

bool ChannelTap::Start(const std::string& listen_path, const std::string& client_path,
                       double answer_limit_s, std::string* error) {
    answer_limit_s_ = answer_limit_s;
    sockaddr_un a{}, c{};
    if (!FillAddress(listen_path, &a) || !FillAddress(client_path, &c)) {
        *error = "channel path too long: " + listen_path + " or " + client_path;
        return false;
    }
    client_path_ = client_path;
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(listen_path.c_str());
    // A socket file left at this path would make bind fail, hence the unlink before it. When this
    // step fails, the descriptor stays in listen_fd_ and Stop closes it.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
        *error = "cannot listen on " + listen_path + ": " + std::strerror(errno);
        return false;
    }
    // Set before the thread starts, since the acceptor and the pumps read t0_ without a lock.
    t0_ = NowS();
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
}

// The acceptor is joined first, so that no link or pump can be added while the rest is taken down.
// A second call finds nothing left to do. stop_ is not set back, so a tap that was stopped accepts
// no more connections.
void ChannelTap::Stop() {
    stop_ = true;
    if (acceptor_.joinable())
        acceptor_.join();
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
    listen_fd_ = -1;
    std::vector<std::thread> pumps;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& l : links_)
            l->Shut();
        // The threads are moved out so that they are joined without mu_: a pump may still need the
        // lock to record an event, and joining it under the lock would deadlock.
        pumps.swap(pumps_);
    }
    for (auto& t : pumps)
        t.join();
    std::lock_guard<std::mutex> lock(mu_);
    links_.clear();
}

// Sets the time itself and takes mu_, so a caller must not hold that lock.
void ChannelTap::Add(TapEvent e) {
    e.t_s = NowS() - t0_;
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
}

std::vector<TapEvent> ChannelTap::Events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
}

// Looks across all connections in the order of recording; *why is written only when the result is
// true.
bool ChannelTap::ClientDropped(std::string* why) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const TapEvent& e : events_) {
        if (e.kind == TapEvent::Kind::kServerClosed)
            return false;  // the first close decides who ended the channel
        if (e.kind == TapEvent::Kind::kClientClosed || e.kind == TapEvent::Kind::kFault) {
            *why = e.kind == TapEvent::Kind::kFault ? e.note : "the client closed the channel";
            return true;
        }
    }
    return false;
}

void ChannelTap::AcceptLoop() {
    int next = 0;
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stop_ and look for silent clients. CutSilent runs
        // only on turns without a new connection.
        if (::poll(&p, 1, 50) <= 0) {
            CutSilent();
            continue;
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto link = std::make_shared<Link>();
        // Counts accepted connections from 1, including those for which no client could be
        // reached.
        link->id = ++next;
        link->server_fd = fd;
        sockaddr_un c{};
        FillAddress(client_path_, &c);
        link->client_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (link->client_fd < 0 ||
            ::connect(link->client_fd, reinterpret_cast<sockaddr*>(&c), sizeof c) != 0) {
            TapEvent e;
            e.kind = TapEvent::Kind::kFault;
            e.connection = link->id;
            e.note = "no client listens on " + client_path_ + " (" + std::strerror(errno) + ")";
            Add(e);
            continue;  // the link closes the server's side as it goes
        }
        // Links stay in links_ after their connection has ended, until Stop clears them; CutSilent
        // therefore has to skip those already closing.
        std::lock_guard<std::mutex> lock(mu_);
        links_.push_back(link);
        pumps_.emplace_back([this, link] { Pump(link, true); });
        pumps_.emplace_back([this, link] { Pump(link, false); });
    }
}

// Commands are queued in the order they came, so the front one has waited longest and is the only
// one to check. With a limit of 70 s, a command recorded at 12.0 s gets its channel cut on the
// first quiet turn from 82.0 s on.
void ChannelTap::CutSilent() {
    const double now = NowS() - t0_;
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& link : links_) {
        if (link->closing || link->waiting.empty() ||
            now - link->waiting.front().second < answer_limit_s_)
            continue;
        TapEvent e;
        e.kind = TapEvent::Kind::kFault;
        e.connection = link->id;
        e.t_s = now;
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "%s not answered within %.0f s: mmr-play closed the channel to end the wait",
                      Name(link->waiting.front().first).c_str(), answer_limit_s_);
        e.note = buf;
        // Pushed directly, because Add would take mu_ a second time. Shut then sets closing, so
        // the pumps add no close event of their own and the fault stands as the reason.
        events_.push_back(e);
        link->Shut();
    }
}

// Carries one direction until a read or write fails. A record is passed on only once it has been
// read whole, header and payload in one buffer. Both header forms hold the id at byte 0 and the
// session at byte 8; a command has its length at 12, an answer its status at 12 and its length at
// 16.
void ChannelTap::Pump(std::shared_ptr<Link> link, bool from_server) {
    const int in = from_server ? link->server_fd : link->client_fd;
    const int out = from_server ? link->client_fd : link->server_fd;
    const size_t headerSize = from_server ? kMmrCommandHeaderSize : kMmrResultHeaderSize;
    std::vector<uint8_t> buf;
    bool readEnded = true;  // else a write failed: the other side is the one that closed
    for (;;) {
        buf.assign(headerSize, 0);
        if (!ReadAll(in, buf.data(), headerSize))
            break;
        TapEvent e;
        e.connection = link->id;
        e.id = Le32(&buf[0]);
        e.session = Le32(&buf[8]);
        const int32_t length = Le32(&buf[from_server ? 12 : 16]);
        // A negative length counts as no payload, so just the header is relayed and the sum for
        // the resize cannot go below the header size.
        e.length = length > 0 ? length : 0;
        if (!from_server)
            e.status = Le32(&buf[12]);
        // Checked before the buffer grows, so an announced length cannot force a huge allocation.
        // The fault is added before the loop ends and thus comes ahead of the close event that
        // follows.
        if (length > kMmrMaxPayload) {
            e.kind = TapEvent::Kind::kFault;
            e.note = std::string(from_server ? "the server" : "the client") + " announced " +
                     std::to_string(length) + " payload bytes in " + Name(e.id);
            Add(e);
            break;
        }
        buf.resize(headerSize + static_cast<size_t>(e.length));
        if (!ReadAll(in, buf.data() + headerSize, static_cast<size_t>(e.length)))
            break;
        // Message 16 is told apart from answers here, so it does not take a waiting command off
        // the queue.
        e.kind = from_server                    ? TapEvent::Kind::kCommand
                 : e.id == CLIENT_END_OF_STREAM ? TapEvent::Kind::kMessage16
                                                : TapEvent::Kind::kAnswer;
        // Written down before it is passed on, so that an answer never precedes its command.
        e.t_s = NowS() - t0_;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto& w = link->waiting;
            if (e.kind == TapEvent::Kind::kCommand) {
                w.emplace_back(e.id, e.t_s);
            } else if (e.kind == TapEvent::Kind::kAnswer) {
                // Removes the oldest command with this id, the same pairing JudgeTap uses: with A,
                // B, A waiting, an answer to A leaves B, A.
                for (auto it = w.begin(); it != w.end(); ++it)
                    if (it->first == e.id) {
                        w.erase(it);
                        break;
                    }
            }
            events_.push_back(e);
        }
        if (!WriteAll(out, buf.data(), buf.size())) {
            readEnded = false;
            break;
        }
    }
    // The exchange lets only the first pump to finish name who closed; after CutSilent or during
    // Stop neither does. A failed read means the side read from has gone, a failed write the other
    // side. So the server closed when its own pump ended on a read or the client's pump ended on a
    // write, and in the two other cases it was the client.
    if (!link->closing.exchange(true) && !stop_) {
        TapEvent e;
        e.kind = from_server == readEnded ? TapEvent::Kind::kServerClosed
                                          : TapEvent::Kind::kClientClosed;
        e.connection = link->id;
        Add(e);
    }
    // Also wakes the pump of the other direction, so both threads end soon after either side has
    // gone.
    link->Shut();
}

// Goes through the events in order, pairing answers with commands, then looks at the commands left
// over and at last at the AV connection and message 16. Each fault may show in the lines, but only
// the first becomes the cause.
TapVerdict JudgeTap(const std::vector<TapEvent>& events, const MmrSessionFigures* figures,
                    bool streams) {
    TapVerdict v;
    auto fault = [&](const std::string& why) {
        if (v.cause.empty())
            v.cause = why;
    };
    struct Pending {
        // An index and not a pointer, because v.lines may move its strings as it grows.
        size_t line;
        TapEvent command;
    };
    std::map<int, std::deque<Pending>> open;  // per connection, commands awaiting answers
    std::map<int, double> serverClosed;       // when the server closed each channel
    char buf[256];
    bool registered = false, ran = false, got16 = false;
    for (const TapEvent& e : events) {
        switch (e.kind) {
            case TapEvent::Kind::kCommand:
                std::snprintf(buf, sizeof buf, "%9.3f s  #%d %-18s session %d, %d bytes", e.t_s,
                              e.connection, Name(e.id).c_str(), e.session, e.length);
                open[e.connection].push_back({v.lines.size(), e});
                v.lines.push_back(buf);
                ran = ran || e.id == RUN;
                break;
            case TapEvent::Kind::kAnswer: {
                // Answers are matched within their own connection, the oldest command of the same
                // id first.
                auto& q = open[e.connection];
                auto it = q.begin();
                while (it != q.end() && it->command.id != e.id)
                    ++it;
                if (it == q.end()) {
                    std::snprintf(buf, sizeof buf,
                                  "%9.3f s  #%d answer %s (session %d) to no command sent", e.t_s,
                                  e.connection, Name(e.id).c_str(), e.session);
                    v.lines.push_back(buf);
                    // The first 12 characters hold the time, 9 wide, and its unit; the cause
                    // leaves them out.
                    fault(buf + 12);
                    break;
                }
                std::snprintf(buf, sizeof buf, " -> status %d in %.1f ms", e.status,
                              (e.t_s - it->command.t_s) * 1000);
                std::string& line = v.lines[it->line];
                line += buf;
                if (e.session != it->command.session) {
                    line += " with session " + std::to_string(e.session);
                    fault("the answer to " + Name(e.id) + " carried session " +
                          std::to_string(e.session) + ", the command " +
                          std::to_string(it->command.session));
                }
                // Only a status of 0 sets registered. After a refusal the checks for AV packets
                // and message 16 are skipped, as no stream could be expected.
                if (e.id == INITIALIZE_PROXY) {
                    if (e.status != 0)
                        fault("INITIALIZE_PROXY refused with status " + std::to_string(e.status) +
                              ": the session never started");
                    else
                        registered = true;
                }
                ++v.answered;
                q.erase(it);
                break;
            }
            case TapEvent::Kind::kMessage16:
                std::snprintf(buf, sizeof buf,
                              "%9.3f s  #%d message 16 (end of stream), session %d", e.t_s,
                              e.connection, e.session);
                v.lines.push_back(buf);
                if (!ran)
                    fault("message 16 came before RUN");
                if (!got16)
                    v.message16_s = e.t_s;
                got16 = true;
                break;
            case TapEvent::Kind::kServerClosed:
                serverClosed[e.connection] = e.t_s;
                std::snprintf(buf, sizeof buf, "%9.3f s  #%d the server closed the channel", e.t_s,
                              e.connection);
                v.lines.push_back(buf);
                break;
            case TapEvent::Kind::kClientClosed:
                std::snprintf(buf, sizeof buf, "%9.3f s  #%d the client closed the channel", e.t_s,
                              e.connection);
                v.lines.push_back(buf);
                std::snprintf(buf, sizeof buf, "the client closed the channel %.3f s in", e.t_s);
                fault(buf);
                break;
            case TapEvent::Kind::kFault:
                v.lines.push_back(e.note);
                fault(e.note);
                break;
        }
    }
    for (auto& [connection, q] : open) {
        for (const Pending& p : q) {
            // The server sends its last commands of a session without waiting and closes the
            // channel at once: their answers may find it gone. Every wait of its own is
            // longer than this.
            const auto closed = serverClosed.find(connection);
            // A command at 10.000 s with the close at 10.020 s is excused; one sent at 8.5 s with
            // the close at 10.0 s waited 1.5 s and is a fault. While the server has not closed the
            // connection there is no entry, so the command counts as never answered, which is what
            // Unsettled in channel_play.cpp waits on.
            if (closed != serverClosed.end() && closed->second - p.command.t_s < 1.0) {
                v.lines[p.line] += " -> no answer before the server closed the channel";
                continue;
            }
            v.lines[p.line] += " -> never answered";
            fault(Name(p.command.id) + " (session " + std::to_string(p.command.session) +
                  ") was never answered");
        }
    }
    // Applies only to a session that started and sent media itself. Missing figures (null) count
    // like zero packets, so the verdict cannot pass without proof that AV data went out.
    if (registered && streams) {
        if (figures == nullptr || figures->avPackets == 0)
            fault("no AV packet went out: the client never made the AV connection");
        if (!got16)
            fault("no message 16: the client never said it played the stream to its end");
    }
    v.passed = v.cause.empty();
    return v;
}

}  // namespace mmr::play
