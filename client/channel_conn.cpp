/*
 * Serves one command channel with two threads. Bytes pushed in by the front end pass through a
 * queue to the reader thread in CoreLoop, where the framer cuts them into commands and Handle acts
 * on each; answers go into a queue ordered by due time, which WriteLoop sends. AV links and URL
 * players have threads of their own and come back through hooks. mu_ guards the state these
 * threads share, cv_ announces its changes, and Close sets closing_ to end them all. The closed
 * handler has to be set before Start.
 */
#include "client/channel_conn.h"

#include "client/catalog.h"
#include "client/decode/url_open.h"
#include "client/jpeg_frame.h"
#include "client/local_address.h"

namespace mmr::client {

namespace {

// Needs at least 8 bytes. Starts at the top byte, so the result does not depend on the machine: 10
// 27 followed by six zero bytes gives 10000.
int64_t Le64(std::span<const uint8_t> p) {
    int64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[static_cast<size_t>(i)];
    return v;
}

// Assembled unsigned and converted at the end, so FF FF FF FF gives -1. Needs 4 bytes from `at`.
int32_t Le32(std::span<const uint8_t> p, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | p[at + static_cast<size_t>(i)];
    return static_cast<int32_t>(v);
}

}  // namespace

// The relay outlives this object if an end-of-stream callback still holds it; the pointer inside
// is what the destructor cuts.
ChannelConn::ChannelConn(ClientCore& core, std::unique_ptr<ChannelTransport> out, int index)
    : core_(core),
      out_(std::move(out)),
      index_(index),
      in_(kChannelQueueBytes),
      relay_(std::make_shared<EndRelay>()),
      playback_(core.config().open_url.duration) {
    relay_->conn = this;
    if (core.config().decode)
        media_ = std::make_unique<SessionMedia>(core, index);
}

// The order matters: cut the relay, stop and join the two threads, then the links and players, and
// the decoders last, since links hold a plain pointer to media_.
ChannelConn::~ChannelConn() {
    {
        // Waits for an end-of-stream callback in progress, which holds this mutex during its call;
        // later ones find null and do nothing.
        std::lock_guard<std::mutex> lock(relay_->mu);
        relay_->conn = nullptr;
    }
    Close();
    Join();
    std::vector<std::unique_ptr<AvLink>> links;
    std::map<int32_t, std::unique_ptr<UrlPlayer>> players;
    {
        // The lists are only swapped out under the lock. Joining under it would deadlock, because
        // link threads take mu_ in their hooks.
        std::lock_guard<std::mutex> lock(mu_);
        links.swap(av_);
        players.swap(url_players_);
    }
    links.clear();  // joins; their end-of-stream calls find the relay cut
    players.clear();
    media_.reset();
}

// Stored without a lock and read by the reader thread, so it must not change once that thread
// runs.
void ChannelConn::SetClosedHandler(std::function<void(const std::string&)> handler) {
    on_closed_ = std::move(handler);
}

bool ChannelConn::Start(std::string* error) {
    // Done before a thread exists or a counter moves, so a bad address policy leaves nothing to
    // undo.
    if (!av_check_.Configure(core_.config().av_addresses, error))
        return false;
    core_.Update([](ClientStats& s) {
        ++s.channels;
        ++s.channels_open;
    });
    core_.log().Write(
        JsonLine().Str("rec", "event").Str("event", "channel_open").Int("chan", index_));
    if (!core_.StartThread(
            &writer_, [this] { WriteLoop(); }, "channel writer", error)) {
        // Neither thread will run, so both flags are set here for Finished, and the open count is
        // taken back because CoreLoop will not do it.
        writer_done_.store(true);
        reader_done_.store(true);
        core_.Update([](ClientStats& s) { --s.channels_open; });
        return false;
    }
    if (!core_.StartThread(
            &reader_, [this] { CoreLoop(); }, "channel", error)) {
        // The writer already runs: Close makes it leave its loop and set its own flag. The closed
        // handler is not called on this path; the caller learns of it from the return value.
        reader_done_.store(true);
        Close("no thread");
        core_.Update([](ClientStats& s) { --s.channels_open; });
        return false;
    }
    return true;
}

bool ChannelConn::PushBytes(const uint8_t* data, size_t size) {
    return in_.Push(data, size);
}

// Bytes queued earlier are still handled; CoreLoop then checks that the input did not stop inside
// a command.
void ChannelConn::PushClosed() {
    in_.End();
}

// True once the reader, the writer and the AV links in the list are through, so that destroying
// the channel will not wait long for them.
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

// Can be called repeatedly and from any thread, including the channel's own, because it joins
// nothing. The first call fixes the reason; later ones only repeat the wake-ups.
void ChannelConn::Close(const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!closing_) {
            closing_ = true;
            close_reason_ = reason;
        }
        cv_.notify_all();
    }
    in_.Stop();
    // Ends a blocked write; the front end's read on the same socket ends with it.
    out_->Cancel();
}

// Skips the calling thread, which cannot join itself: the closed handler runs on the reader. The
// mutex keeps two callers from joining the same thread at once.
void ChannelConn::Join() {
    std::lock_guard<std::mutex> lock(join_mu_);
    const auto self = std::this_thread::get_id();
    for (std::thread* t : {&reader_, &writer_}) {
        if (t->joinable() && t->get_id() != self)
            t->join();
    }
}

// Reader thread. `end` collects the reason for the close, and every way out of the loop leads to
// the same closing steps below.
void ChannelConn::CoreLoop() {
    std::string end = "closed by the server";
    std::vector<uint8_t> chunk;
    for (;;) {
        const ChunkQueue::Taken taken = in_.Take(&chunk);
        if (taken == ChunkQueue::Taken::kStopped) {
            std::lock_guard<std::mutex> lock(mu_);
            end = close_reason_.empty() ? "stopped" : close_reason_;
            break;
        }
        if (taken == ChunkQueue::Taken::kEnd) {
            std::string error;
            // Bytes left over mean the server closed in the middle of a command; the error text
            // tells whether the header or the payload was cut.
            if (!framer_.Finish(&error)) {
                core_.Fatal("channel " + std::to_string(index_) + ": " + error);
                end = error.find("header") != std::string::npos ? "truncated header"
                                                                : "truncated payload";
            }
            break;
        }
        std::string error;
        bool fatal = false;
        const bool go_on = framer_.Push(
            chunk,
            [this](const MmrCommandHeader& h, std::span<const uint8_t> payload) {
                // False stops the framer at this command, so later ones in the same chunk are not
                // handled.
                if (!Handle(h, payload))
                    return false;
                // A frozen client reads nothing more, not even the rest of this chunk; what
                // the server sends backs up into the queue.
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [&] { return !frozen_ || closing_; });
                return !closing_;
            },
            &error, &fatal);
        if (!go_on) {
            // Lack of memory is the client's own trouble, so it is a notice and not a fatal
            // protocol error.
            if (fatal && error.find("no memory") != std::string::npos) {
                core_.Notice("channel " + std::to_string(index_) + ": " + error);
                end = "out of memory";
            } else if (fatal) {
                core_.Fatal("channel " + std::to_string(index_) + ": " + error);
                end = "bad header";
            } else {
                // The callback said stop without a framing error. A recorded fatal error means
                // Handle rejected the command; a frozen client ends with the reason it was closed
                // for; the rest is a drop by policy or a close in between.
                std::lock_guard<std::mutex> lock(mu_);
                end = !core_.FatalError().empty()         ? "protocol error"
                      : frozen_ && !close_reason_.empty() ? close_reason_
                                                          : "dropped";
            }
            break;
        }
    }
    // Overrides the reason found above: a failed sink is the cause, the closed channel only its
    // result.
    if (const std::string failure = core_.SinkFailure(); !failure.empty())
        end = failure;
    core_.log().Write(JsonLine()
                          .Str("rec", "event")
                          .Str("event", "channel_closed")
                          .Int("chan", index_)
                          .Str("reason", end));
    // Needed when the reader ends by itself: the writer and links held back in WaitMayRead wait
    // for closing_. After an earlier Close it changes no reason.
    Close(end);
    EndSessions();
    core_.Update([](ClientStats& s) { --s.channels_open; });
    // Set before the handler runs, so a Finished call from within it does not wait for this
    // thread's flag.
    reader_done_.store(true);
    if (on_closed_)
        on_closed_(end);
}

// Called for every INITIALIZE_PROXY; `restart` says the id was already live. Old objects are moved
// out under mu_ and destroyed after it is released, because their threads may need that lock to
// finish.
void ChannelConn::StartSession(int32_t session, bool restart) {
    // A new player on a channel that stays open may take a live id: nothing of the old
    // session carries over (JPEG, URL player, playback, decoders, AV connection).
    std::unique_ptr<UrlPlayer> player;
    std::vector<std::unique_ptr<AvLink>> old_links;
    {
        std::lock_guard<std::mutex> lock(mu_);
        paused_.erase(session);
        if (restart) {
            jpeg_sessions_.erase(session);
            url_durations_.erase(session);
            playback_.Destroy(session);
            if (auto it = url_players_.find(session); it != url_players_.end()) {
                player = std::move(it->second);
                url_players_.erase(it);
            }
            for (auto it = av_.begin(); it != av_.end();) {
                if ((*it)->session() == session) {
                    (*it)->Cancel();
                    // Taken off the list already cancelled, so the list holds no link of the old
                    // session when the new one adds its own.
                    old_links.push_back(std::move(*it));
                    it = av_.erase(it);
                } else {
                    ++it;
                }
            }
            cv_.notify_all();  // wakes a link held back by a pause
        }
    }
    // Sent for a fresh id as well, not only on a restart.
    if (media_) {
        SessionControl c;
        c.kind = SessionControl::Kind::kStart;
        c.session = session;
        media_->OnControl(c);  // releases a sink that waits, before the join below
    }
    player.reset();     // stopped and joined outside the lock
    old_links.clear();  // likewise
    if (restart)
        core_.log().Write(JsonLine()
                              .Str("rec", "event")
                              .Str("event", "session_restarted")
                              .Int("chan", index_)
                              .Int("session", session));
}

// Translates a command into a control for the decoders. It reads the payload at fixed offsets
// without checking its size, so it may only be called after DecodeCommandPayload has accepted the
// command.
void ChannelConn::Control(const MmrCommandHeader& h, std::span<const uint8_t> payload) {
    using Kind = SessionControl::Kind;
    SessionControl c;
    c.session = h.sessionId;
    switch (h.commandId) {
        case RUN:
            c.kind = Kind::kRun;
            c.value = Le64(payload);
            break;
        case PAUSE:
            c.kind = Kind::kPause;
            break;
        case STOP:
            c.kind = Kind::kStop;
            break;
        case BEGINFLUSH:
            c.kind = Kind::kBeginFlush;
            break;
        case SET_VOLUME:
        case SET_BALANCE:
            c.kind = h.commandId == SET_VOLUME ? Kind::kVolume : Kind::kBalance;
            c.value = Le32(payload, 0);
            break;
        case VIDEO_WINDOW:
        case COLOR_KEY:
            c.kind = h.commandId == VIDEO_WINDOW ? Kind::kWindow : Kind::kColorKey;
            // The window takes four values, at offsets 0, 4, 8 and 12; the color key takes three,
            // at 0, 4 and 8.
            for (size_t i = 0; i < (h.commandId == VIDEO_WINDOW ? 4u : 3u); ++i)
                c.rect[i] = Le32(payload, 4 * i);
            break;
        case DESTROY_PROXY:
            c.kind = Kind::kDestroy;
            break;
        // Other commands mean nothing to the decoders and return before the call below.
        default:
            return;
    }
    if (media_)
        media_->OnControl(c);
}

// Runs on the reader thread, one command at a time: decode, update sessions and holds, pass the
// control on, settle the status, then queue the answer. False ends the channel.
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
    // Logged before the result is looked at, so a command that fails to decode still appears in
    // the log.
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
    // INITIALIZE_PROXY on a live id starts a new session in its place.
    if (h.commandId == INITIALIZE_PROXY || h.commandId == DESTROY_PROXY) {
        bool changed = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Records whether the set really changed: an INITIALIZE_PROXY on a live id and a
            // DESTROY_PROXY on an unknown one both give false.
            changed = h.commandId == INITIALIZE_PROXY ? sessions_.insert(h.sessionId).second
                                                      : sessions_.erase(h.sessionId) > 0;
            if (h.commandId == DESTROY_PROXY) {
                paused_.erase(h.sessionId);
                cv_.notify_all();
            }
        }
        if (h.commandId == INITIALIZE_PROXY)
            StartSession(h.sessionId, !changed);
        // INITIALIZE_PROXY for session 5 twice, then DESTROY_PROXY: seen goes to 2, live goes to
        // 1, stays there and returns to 0.
        core_.Update([&](ClientStats& s) {
            if (h.commandId == INITIALIZE_PROXY) {
                ++s.sessions_seen;
                s.sessions_live += changed ? 1 : 0;
            } else if (changed) {
                --s.sessions_live;
            }
        });
    }
    // Reading held back: PAUSE holds a session's AV reads back until RUN, STOP or
    // BEGINFLUSH (a client whose buffer is full while paused); the freeze command stops
    // every read for good.
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (core_.config().pause_stops_reading) {
            if (h.commandId == PAUSE)
                paused_.insert(h.sessionId);
            else if (h.commandId == RUN || h.commandId == STOP || h.commandId == BEGINFLUSH)
                paused_.erase(h.sessionId);
        }
        // A freeze_on of 0 means no freeze command. The command itself is still handled and
        // answered; CoreLoop blocks only after Handle returns.
        if (core_.config().freeze_on != 0 && h.commandId == core_.config().freeze_on)
            frozen_ = true;
        cv_.notify_all();
    }
    // Comes before the policy is applied, so the decoders follow commands that are going to be
    // refused as well.
    Control(h, payload);

    // A command without an entry in the configuration keeps the default policy.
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
    // No answer goes out: closing_ is set, so the writer stops and its queue is discarded.
    if (policy.drop) {
        event("drop");
        Close();
        return false;
    }

    // From here on 0 means accepted, and each later step acts only while it is still 0. The order
    // is the command's own policy, then the first matching subtype rule, then the steps that can
    // fail, such as connecting or opening.
    int32_t status = policy.refuse ? policy.status : 0;
    if (status == 0 && view.subtype) {
        for (const SubtypeRule& rule : core_.config().subtypes) {
            if (rule.subtype == GuidBytes(*view.subtype)) {
                status = rule.status;
                break;
            }
        }
    }
    // Can turn the status into a refusal, so it has to run before the answer is built.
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
        // Called on the reader thread, so the channel's next commands wait until it returns. It
        // gets a time limit and the stop descriptor to keep that wait bounded.
        if (!OpenUrlReplyFor(Utf16ToUtf8(url), std::chrono::seconds(10), core_.stop_fd(), &urlReply,
                             &why)) {
            core_.Notice("OPEN_URL of session " + std::to_string(h.sessionId) + ": " + why);
            status = kDefaultRefuseStatus;
        } else {
            // Opened: the client plays it from here on.
            auto player = std::make_unique<UrlPlayer>(core_, index_, h.sessionId, Utf16ToUtf8(url));
            if (std::string error; !player->Start(&error))
                core_.Notice("URL player of session " + std::to_string(h.sessionId) + ": " + error);
            std::unique_ptr<UrlPlayer> replaced;
            std::lock_guard<std::mutex> lock(mu_);
            // Stored before TrackPlayback runs below, which looks the duration up for this same
            // OPEN_URL.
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
    // Refused commands do not move the playback clock: a RUN answered with an error plans no end.
    if (status == 0 && core_.config().play_urls)
        TrackPlayback(view);
    // Tested this late so that the command has its full effect and only the answer is missing.
    if (policy.never_answer) {
        event("no_answer");
        return true;
    }

    // Extra reply data goes with accepted commands of two kinds; other results, and every refusal,
    // carry the status alone.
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
    // The delay holds back only this answer: with 500 ms here and 0 on the next command, the later
    // answer goes out first.
    Queue(std::move(out), std::chrono::milliseconds(policy.delay_ms));
    return true;
}

// Leaves *status alone when the link starts or connecting is switched off, and sets the refusal
// status otherwise. The connection itself is made later on the link's thread, so its failure does
// not show in the answer.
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
    // An empty `why` is the verdict "allowed". The port is checked as a full integer before the
    // cast to 16 bits, which would turn 65537 into 1.
    uint32_t addr = 0;
    std::string why;
    if (!ParseIpv4(c.hostAddress, &addr))
        why = "the address is not dotted-decimal IPv4";
    else if (c.port <= 0 || c.port > 65535)
        why = "port " + std::to_string(c.port) + " is not a TCP port";
    else
        av_check_.Allows(addr, &why);
    if (!why.empty()) {
        refuse("refused", why);
        core_.Notice("refusing AV connection for session " + std::to_string(session) + " to " +
                     c.hostAddress + ":" + std::to_string(c.port) + ": " + why);
        core_.Update([](ClientStats& s) { ++s.av_refused; });
        *status = kDefaultRefuseStatus;
        return;
    }
    AvLinkHooks hooks;
    // Captures the relay and not this object, since the call may come after the link and the
    // channel are gone. The other two hooks capture this object directly: they run on the link's
    // thread, which is joined before the channel is destroyed.
    hooks.on_end_of_stream = [relay = relay_](int32_t s) {
        std::lock_guard<std::mutex> lock(relay->mu);
        if (relay->conn != nullptr)
            relay->conn->SendEndOfStream(s);
    };
    hooks.is_jpeg = [this](int32_t s) { return IsJpegSession(s); };
    hooks.may_read = [this](int32_t s, const std::atomic<bool>& cancelled) {
        return WaitMayRead(s, cancelled);
    };
    auto link =
        std::make_unique<AvLink>(core_, index_, session, addr, static_cast<uint16_t>(c.port),
                                 std::move(hooks), media_.get());
    std::string error;
    // A link that did not start is destroyed here and never enters the list.
    if (!link->Start(&error)) {
        core_.Notice("AV connection for session " + std::to_string(session) + ": " + error);
        *status = kDefaultRefuseStatus;
        return;
    }
    // The link is already running and may be calling the hooks, which take mu_, so the lock covers
    // just the insertion.
    std::lock_guard<std::mutex> lock(mu_);
    av_.push_back(std::move(link));
}

// Blocks a link thread while its session is paused or the client is frozen. Closing and cancelling
// win over both. The cancelled flag is not tied to cv_, so whoever cancels a waiting link must
// also notify, as StartSession does.
bool ChannelConn::WaitMayRead(int32_t session, const std::atomic<bool>& cancelled) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] {
        return closing_ || cancelled.load() || (!frozen_ && paused_.count(session) == 0);
    });
    return !closing_ && !cancelled.load();
}

// May run on a link or decoder thread; it only queues, and the writer thread does the sending.
void ChannelConn::SendEndOfStream(int32_t session) {
    Outgoing out;
    out.bytes = MmrEncodeResultMessage(CLIENT_END_OF_STREAM, session, 0);
    out.id = CLIENT_END_OF_STREAM;
    out.session = session;
    out.unasked = true;
    out.after = "END_OF_STREAM";
    Queue(std::move(out), std::chrono::milliseconds(core_.config().end_of_stream_delay_ms));
}

// Keeps the simulated position of a URL up to date. Run and Seek may return the time at which
// playback would reach the end, and that message is queued now for then.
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
                // -1 stands for no duration known from the URL itself.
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
                // A seek can bring a new end time, whose message carries a new generation; the one
                // queued earlier is discarded by WriteLoop when its turn comes.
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
    // Queued after mu_ is released, because QueueAt takes the same lock.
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

// Called from link threads, while the reader thread changes the set.
bool ChannelConn::IsJpegSession(int32_t session) {
    if (core_.config().read_only)
        return false;  // a client that only reads decodes no JPEG frame either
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
    // The sequence number breaks ties, so messages due at the same instant leave in the order they
    // were queued and none replaces another under an equal key.
    queue_.emplace(std::make_pair(due, seq_++), std::move(out));
    // The writer may be sleeping until a later due time and has to look again if this message
    // comes first.
    cv_.notify_all();
}

// Writer thread. It holds mu_ except while logging and writing, and starts from the top after
// every wait, so early or spurious wake-ups do no harm.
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
        // Only the front needs a look, as the map is sorted by due time: if it is not due, nothing
        // is.
        if (Clock::now() < due) {
            cv_.wait_until(lock, due);
            continue;
        }
        Outgoing out = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
        // A seek, pause or stop since it was planned has made this end void.
        if (out.url_end && !playback_.TakeEnd(out.session, out.generation))
            continue;
        // A write can block for as long as the server does not read; with the lock held, the
        // reader, the links and Close, which is what ends such a write, would be stuck too.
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
        const bool written = out_->Write(out.bytes.data(), out.bytes.size());
        if (written) {
            core_.Update([&](ClientStats& s) {
                s.channel_bytes_out += out.bytes.size();
                if (out.unasked)
                    ++s.end_of_stream_sent;
                else
                    ++s.answers[out.id];
            });
        } else {
            // The server closed its end (it closes the channel right after its last
            // DESTROY_PROXY), or the channel is ending: nothing more can go out.
            bool closing = false;
            {
                // Tells a write broken by our own Close, which ends the loop without a word, from
                // one that failed because the server went away.
                std::lock_guard<std::mutex> relock(mu_);
                closing = closing_;
            }
            // What the server sent before it went is still handled: the channel ends when
            // its input does.
            if (!closing)
                core_.log().Write(JsonLine()
                                      .Str("rec", "event")
                                      .Str("event", "write_failed")
                                      .Int("chan", index_)
                                      .Int("id", out.id)
                                      .Int("session", out.session));
            lock.lock();
            if (closing)
                break;
            // Goes on with the queue instead of leaving: later messages are tried and logged in
            // the same way until the reader ends the channel.
            continue;
        }
        lock.lock();
    }
    // Messages not yet due at the close are dropped. The lock is still held here, and QueueAt
    // refuses new ones once closing_ is set.
    queue_.clear();
    writer_done_.store(true);
}

// Settles the live count for sessions that got no DESTROY_PROXY before the channel ended: with two
// left, it falls by two. Emptying the set under the lock makes a second call subtract nothing.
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
