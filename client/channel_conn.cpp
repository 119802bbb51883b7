#include "client/channel_conn.h"

#include <sys/socket.h>

#include "client/catalog.h"
#include "client/decode/url_open.h"
#include "client/jpeg_frame.h"
#include "client/local_address.h"

namespace mmr::client {

ChannelConn::ChannelConn(ClientCore& core, UniqueFd fd, int index)
    : core_(core), fd_(std::move(fd)), index_(index), playback_(core.config().open_url.duration) {
    if (core.config().decode)
        media_ = std::make_unique<SessionMedia>(core, index);
}

ChannelConn::~ChannelConn() {
    Close();
    if (reader_.joinable())
        reader_.join();
    if (writer_.joinable())
        writer_.join();
    std::vector<std::unique_ptr<AvLink>> links;
    {
        std::lock_guard<std::mutex> lock(mu_);
        links.swap(av_);
    }
    links.clear();  // joins; their end-of-stream calls find the channel closed
    std::map<int32_t, std::unique_ptr<UrlPlayer>> players;
    {
        std::lock_guard<std::mutex> lock(mu_);
        players.swap(url_players_);
    }
    players.clear();
}

void ChannelConn::Start() {
    core_.Update([](ClientStats& s) {
        ++s.channels;
        ++s.channels_open;
    });
    core_.log().Write(
        JsonLine().Str("rec", "event").Str("event", "channel_open").Int("chan", index_));
    reader_ = std::thread([this] { ReadLoop(); });
    writer_ = std::thread([this] { WriteLoop(); });
}

bool ChannelConn::Finished() {
    if (!reader_done_.load() || !writer_done_.load())
        return false;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& link : av_) {
        if (!link->Done())
            return false;
    }
    return true;
}

void ChannelConn::Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closing_) {
        closing_ = true;
        // Ends a blocked read or write on this socket; the descriptor stays ours until the
        // destructor, so no other thread can be handed the number meanwhile.
        ::shutdown(fd_.Get(), SHUT_RDWR);
    }
    cv_.notify_all();
}

void ChannelConn::ReadLoop() {
    std::string end = "closed by the server";
    for (;;) {
        uint8_t raw[kMmrCommandHeaderSize];
        size_t got = 0;
        IoResult r = ReadFull(fd_.Get(), raw, sizeof raw, core_.stop_fd(), &got);
        if (r == IoResult::kStopped || r == IoResult::kEof)
            break;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (closing_) {
                end = "dropped";
                break;
            }
        }
        if (r != IoResult::kOk) {
            core_.Fatal("channel " + std::to_string(index_) + ": connection ended after " +
                        std::to_string(got) + " of " + std::to_string(kMmrCommandHeaderSize) +
                        " command header bytes");
            end = "truncated header";
            break;
        }
        MmrCommandHeader h = MmrDecodeCommandHeader(raw);
        std::string error;
        if (!CheckCommandHeader(h, &error)) {
            core_.Fatal("channel " + std::to_string(index_) + ": " + error);
            end = "bad header";
            break;
        }
        std::vector<uint8_t> payload(static_cast<size_t>(h.payloadLength));
        if (!payload.empty()) {
            r = ReadFull(fd_.Get(), payload.data(), payload.size(), core_.stop_fd(), &got);
            if (r == IoResult::kStopped)
                break;
            if (r != IoResult::kOk) {
                core_.Fatal("channel " + std::to_string(index_) + ": " +
                            CommandNameOrUnknown(h.commandId) + " announced " +
                            std::to_string(payload.size()) + " payload bytes, " +
                            std::to_string(got) + " came before the connection ended");
                end = "truncated payload";
                break;
            }
        }
        if (!Handle(h, payload)) {
            end = core_.FatalError().empty() ? "dropped" : "protocol error";
            break;
        }
    }
    core_.log().Write(JsonLine()
                          .Str("rec", "event")
                          .Str("event", "channel_closed")
                          .Int("chan", index_)
                          .Str("reason", end));
    Close();
    EndSessions();
    core_.Update([](ClientStats& s) { --s.channels_open; });
    reader_done_.store(true);
}

bool ChannelConn::Handle(const MmrCommandHeader& h, std::span<const uint8_t> payload) {
    JsonLine line;
    line.Str("dir", "in")
        .Str("rec", "command")
        .Int("chan", index_)
        .Int("id", h.commandId)
        .Str("name", CommandNameOrUnknown(h.commandId))
        .Int("session", h.sessionId)
        .Int("length", h.payloadLength);
    CommandView view;
    std::string error;
    bool ok = DecodeCommandPayload(h, payload, &view, &line, &error);
    core_.log().Write(line);
    core_.Update([&](ClientStats& s) {
        ++s.commands[h.commandId];
        s.channel_bytes_in += kMmrCommandHeaderSize + payload.size();
    });
    if (!ok) {
        core_.Fatal("channel " + std::to_string(index_) + ": " + error);
        return false;
    }

    if (h.commandId == DESTROY_PROXY) {
        std::unique_ptr<UrlPlayer> player;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = url_players_.find(h.sessionId);
            if (it != url_players_.end()) {
                player = std::move(it->second);
                url_players_.erase(it);
            }
        }
        player.reset();  // stopped and joined outside the lock
    }
    // A session lives from its INITIALIZE_PROXY, whatever the answer, to its DESTROY_PROXY.
    if (h.commandId == INITIALIZE_PROXY || h.commandId == DESTROY_PROXY) {
        bool changed = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            changed = h.commandId == INITIALIZE_PROXY ? sessions_.insert(h.sessionId).second
                                                      : sessions_.erase(h.sessionId) > 0;
        }
        if (changed) {
            core_.Update([&](ClientStats& s) {
                if (h.commandId == INITIALIZE_PROXY) {
                    ++s.sessions_seen;
                    ++s.sessions_live;
                } else {
                    --s.sessions_live;
                }
            });
        }
    }

    CommandPolicy policy;
    if (auto it = core_.config().commands.find(h.commandId); it != core_.config().commands.end())
        policy = it->second;
    auto event = [&](const char* what) {
        core_.log().Write(JsonLine()
                              .Str("rec", "event")
                              .Str("event", what)
                              .Int("chan", index_)
                              .Int("id", h.commandId)
                              .Str("name", CommandNameOrUnknown(h.commandId))
                              .Int("session", h.sessionId));
    };
    if (policy.drop) {
        event("drop");
        Close();
        return false;
    }

    int32_t status = policy.refuse ? policy.status : 0;
    if (status == 0 && view.subtype) {
        for (const SubtypeRule& rule : core_.config().subtypes) {
            if (rule.subtype == GuidBytes(*view.subtype)) {
                status = rule.status;
                break;
            }
        }
    }
    if (h.commandId == CONNECT_SOCKET && status == 0)
        StartAvLink(view, &status);
    OpenUrlReply urlReply = core_.config().open_url;
    if (media_ && status == 0 && (h.commandId == VIDEO_FORMAT || h.commandId == AUDIO_FORMAT)) {
        // Taken only when it decodes, as a thin client would.
        std::string why;
        if (!media_->SetFormat(h.sessionId, h.commandId == VIDEO_FORMAT, payload, &why)) {
            core_.log().Write(JsonLine()
                                  .Str("rec", "event")
                                  .Str("event", "format_refused")
                                  .Int("chan", index_)
                                  .Int("session", h.sessionId)
                                  .Str("cause", why));
            status = kDefaultRefuseStatus;
        }
    }
    if (media_ && status == 0 && h.commandId == OPEN_URL) {
        std::string why;
        std::u16string url;
        MmrDecodeUrl(payload, &url);
        if (!OpenUrlReplyFor(Utf16ToUtf8(url), std::chrono::seconds(10), core_.stop_fd(), &urlReply,
                             &why)) {
            core_.Notice("OPEN_URL of session " + std::to_string(h.sessionId) + ": " + why);
            status = kDefaultRefuseStatus;
        } else {
            // Opened: the client plays it from here on.
            auto player = std::make_unique<UrlPlayer>(core_, index_, h.sessionId, Utf16ToUtf8(url));
            player->Start();
            std::unique_ptr<UrlPlayer> replaced;
            std::lock_guard<std::mutex> lock(mu_);
            url_durations_[h.sessionId] = urlReply.duration;
            replaced = std::move(url_players_[h.sessionId]);
            url_players_[h.sessionId] = std::move(player);
            // `replaced` (a second OPEN_URL of the session) stops and is joined on leaving,
            // after the lock: its thread takes no lock of this connection.
        }
    }
    if (h.commandId == VIDEO_FORMAT && status == 0) {
        // The type the client takes is the one its video packets carry from now on.
        std::lock_guard<std::mutex> lock(mu_);
        if (*view.subtype == kMmrJpegSubtype)
            jpeg_sessions_.insert(h.sessionId);
        else
            jpeg_sessions_.erase(h.sessionId);
    }
    if (status == 0 && core_.config().play_urls)
        TrackPlayback(view);
    if (policy.never_answer) {
        event("no_answer");
        return true;
    }

    std::vector<uint8_t> reply;
    if (status == 0 && h.commandId == INITIALIZE_PROXY) {
        MmrProxyReply r = MmrProxyReply::WithTransportNumber(core_.config().transport);
        reply.assign(r.bytes, r.bytes + sizeof r.bytes);
    } else if (status == 0 && h.commandId == OPEN_URL) {
        const OpenUrlReply& cfg = urlReply;
        MmrOpenUrlReply r{cfg.width, cfg.height, cfg.seeking_caps, cfg.duration};
        reply.resize(kMmrOpenUrlReplySize);
        r.Encode(reply.data());
    }
    Outgoing out;
    out.bytes = MmrEncodeResultMessage(h.commandId, h.sessionId, status, reply);
    out.id = h.commandId;
    out.session = h.sessionId;
    out.status = status;
    Queue(std::move(out), std::chrono::milliseconds(policy.delay_ms));
    return true;
}

void ChannelConn::StartAvLink(const CommandView& v, int32_t* status) {
    const MmrConnectSocketPayload& c = *v.connect;
    const int32_t session = v.header.sessionId;
    auto refuse = [&](const char* outcome, const std::string& why) {
        core_.log().Write(JsonLine()
                              .Str("rec", "event")
                              .Str("event", "av_connect")
                              .Int("chan", index_)
                              .Int("session", session)
                              .Bytes("address", c.hostAddress)
                              .Int("port", c.port)
                              .Str("outcome", outcome)
                              .Str("reason", why));
    };
    if (!core_.config().av_connect) {
        refuse("skipped", "--no-av-connect");
        return;
    }
    uint32_t addr = 0;
    std::string why;
    if (!ParseIpv4(c.hostAddress, &addr))
        why = "the address is not dotted-decimal IPv4";
    else if (c.port <= 0 || c.port > 65535)
        why = "port " + std::to_string(c.port) + " is not a TCP port";
    else if (!IsLocalIpv4(addr))
        why = "not an address of this machine";
    if (!why.empty()) {
        refuse("refused", why);
        core_.Notice("refusing AV connection for session " + std::to_string(session) + " to " +
                     c.hostAddress + ":" + std::to_string(c.port) + ": " + why);
        core_.Update([](ClientStats& s) { ++s.av_refused; });
        *status = kDefaultRefuseStatus;
        return;
    }
    auto link = std::make_unique<AvLink>(
        core_, index_, session, addr, static_cast<uint16_t>(c.port),
        [this](int32_t s) { SendEndOfStream(s); }, [this](int32_t s) { return IsJpegSession(s); },
        media_.get());
    link->Start();
    std::lock_guard<std::mutex> lock(mu_);
    av_.push_back(std::move(link));
}

void ChannelConn::SendEndOfStream(int32_t session) {
    Outgoing out;
    out.bytes = MmrEncodeResultMessage(CLIENT_END_OF_STREAM, session, 0);
    out.id = CLIENT_END_OF_STREAM;
    out.session = session;
    out.unasked = true;
    out.after = "END_OF_STREAM";
    Queue(std::move(out), Clock::duration::zero());
}

void ChannelConn::TrackPlayback(const CommandView& v) {
    const int32_t session = v.header.sessionId;
    const auto now = Clock::now();
    std::optional<UrlPlayback::Due> due;
    {
        std::lock_guard<std::mutex> lock(mu_);
        switch (v.header.commandId) {
            case OPEN_URL: {
                // With decoding, the URL plays for the duration it has.
                auto it = url_durations_.find(session);
                playback_.Open(session, it != url_durations_.end() ? it->second : -1);
                break;
            }
            case RUN:
                due = playback_.Run(session, now);
                break;
            case PAUSE:
            case STOP:
                playback_.Pause(session, now);
                break;
            case SET_POSITIONS:
                due = playback_.Seek(session, v.positions->current, v.positions->currentFlags, now);
                break;
            case DESTROY_PROXY:
                playback_.Destroy(session);
                break;
            default:
                break;
        }
    }
    if (!due)
        return;
    Outgoing out;
    out.bytes = MmrEncodeResultMessage(CLIENT_END_OF_STREAM, session, 0);
    out.id = CLIENT_END_OF_STREAM;
    out.session = session;
    out.unasked = true;
    out.after = "URL played to its end";
    out.url_end = true;
    out.generation = due->generation;
    QueueAt(std::move(out), due->at);
}

bool ChannelConn::IsJpegSession(int32_t session) {
    std::lock_guard<std::mutex> lock(mu_);
    return jpeg_sessions_.count(session) > 0;
}

void ChannelConn::Queue(Outgoing out, Clock::duration delay) {
    QueueAt(std::move(out), Clock::now() + delay);
}

void ChannelConn::QueueAt(Outgoing out, Clock::time_point due) {
    if (out.id == CLIENT_END_OF_STREAM && out.unasked && !core_.config().end_of_stream)
        return;  // --no-end-of-stream: a client that never says it has played the stream
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_)
        return;
    queue_.emplace(std::make_pair(due, seq_++), std::move(out));
    cv_.notify_all();
}

void ChannelConn::WriteLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        if (closing_)
            break;
        if (queue_.empty()) {
            cv_.wait(lock);
            continue;
        }
        auto due = queue_.begin()->first.first;
        if (Clock::now() < due) {
            cv_.wait_until(lock, due);
            continue;
        }
        Outgoing out = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
        // A seek, pause or stop since it was planned has made this end void.
        if (out.url_end && !playback_.TakeEnd(out.session, out.generation))
            continue;
        lock.unlock();
        // Logged before the write so that the line is there when the peer sees the bytes.
        JsonLine line;
        line.Str("dir", "out")
            .Str("rec", out.unasked ? "message" : "result")
            .Int("chan", index_)
            .Int("id", out.id)
            .Str("name", CommandNameOrUnknown(out.id))
            .Int("session", out.session)
            .Int("status", out.status)
            .Int("length", static_cast<int64_t>(out.bytes.size() - kMmrResultHeaderSize));
        if (out.unasked)
            line.Str("after", out.after);
        core_.log().Write(line);
        IoResult r = WriteAll(fd_.Get(), out.bytes.data(), out.bytes.size(), core_.stop_fd());
        if (r == IoResult::kOk) {
            core_.Update([&](ClientStats& s) {
                s.channel_bytes_out += out.bytes.size();
                if (out.unasked)
                    ++s.end_of_stream_sent;
                else
                    ++s.answers[out.id];
            });
        } else if (r != IoResult::kStopped) {
            // The server closed its end (it closes the channel right after its last
            // DESTROY_PROXY); the reader sees the same and ends the connection.
            core_.log().Write(JsonLine()
                                  .Str("rec", "event")
                                  .Str("event", "write_failed")
                                  .Int("chan", index_)
                                  .Int("id", out.id)
                                  .Int("session", out.session));
        }
        lock.lock();
        if (r == IoResult::kStopped)
            break;
    }
    queue_.clear();
    writer_done_.store(true);
}

void ChannelConn::EndSessions() {
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        n = sessions_.size();
        sessions_.clear();
    }
    if (n > 0)
        core_.Update([&](ClientStats& s) { s.sessions_live -= static_cast<int32_t>(n); });
}

}  // namespace mmr::client
