// One channel from a server process, on the core's seam: channel bytes come in through
// PushBytes in chunks of any size, answers go out through a ChannelTransport. The core's
// own thread frames the records and handles each command as the policies say (at once,
// late, never, or by dropping the channel); it keeps the sessions, starts their AV
// connections and URL players. A writer thread sends the answers when they are due.
//
// Threads and locks: PushBytes on the embedder's thread (the bounded queue's lock only);
// the handler on the core thread, which may block (up to 10 s opening a URL, joining a URL
// player or an old session's AV link) but never under mu_; the writer; one thread per AV
// link. mu_ guards the session tables and the answer queue and is never held across I/O or
// a call into an embedder's sink.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/av_link.h"
#include "client/av_policy.h"
#include "client/chunk_queue.h"
#include "client/client_core.h"
#include "client/command_view.h"
#include "client/decode/session_media.h"
#include "client/decode/url_player.h"
#include "client/record_framer.h"
#include "client/transport.h"
#include "client/url_playback.h"

namespace mmr::client {

class ChannelConn {
public:
    ChannelConn(ClientCore& core, std::unique_ptr<ChannelTransport> out, int index);
    ~ChannelConn();  // Close(), then joins every thread; never on one of them
    ChannelConn(const ChannelConn&) = delete;
    ChannelConn& operator=(const ChannelConn&) = delete;

    // Called once, on the core thread, when the channel has ended, with the reason.
    void SetClosedHandler(std::function<void(const std::string& reason)> handler);
    // Starts the core and writer threads. false with the cause in *error.
    bool Start(std::string* error);

    // Channel bytes in (any thread); false once the channel has ended.
    bool PushBytes(const uint8_t* data, size_t size);
    // The channel has closed on the server's side: what is queued is handled, then the end.
    void PushClosed();
    // Ends the channel now (any thread, without waiting): the transport is cancelled, the
    // queue stopped, every AV link and wait woken.
    void Close(const std::string& reason = "dropped");
    // Joins what has ended, except the calling thread (a Stop() from a callback).
    void Join();
    // The core thread, the writer and every AV link have ended.
    bool Finished();
    ChannelTransport& transport() { return *out_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Outgoing {
        std::vector<uint8_t> bytes;
        int32_t id = 0;
        int32_t session = 0;
        int32_t status = 0;
        bool unasked = false;    // message 16
        const char* after = "";  // what message 16 answers
        bool url_end = false;    // sent only if the playback plan is still current
        uint64_t generation = 0;
    };
    // Message 16 may be due after the channel is gone (a sink presents late): the relay is
    // cut before the channel goes.
    struct EndRelay {
        std::mutex mu;
        ChannelConn* conn = nullptr;  // guarded by mu
    };

    void CoreLoop();
    void WriteLoop();
    // false when the channel must close (protocol error or a drop policy).
    bool Handle(const MmrCommandHeader& h, std::span<const uint8_t> payload);
    void StartSession(int32_t session, bool restart);
    void Control(const MmrCommandHeader& h, std::span<const uint8_t> payload);
    void StartAvLink(const CommandView& v, int32_t* status);
    bool WaitMayRead(int32_t session, const std::atomic<bool>& cancelled);
    void Queue(Outgoing out, Clock::duration delay);
    void QueueAt(Outgoing out, Clock::time_point due);
    void TrackPlayback(const CommandView& v);
    void SendEndOfStream(int32_t session);
    bool IsJpegSession(int32_t session);
    void EndSessions();

    ClientCore& core_;
    const std::unique_ptr<ChannelTransport> out_;
    const int index_;
    AvAddressCheck av_check_;
    ChunkQueue in_;
    RecordFramer framer_;  // core thread only
    std::shared_ptr<EndRelay> relay_;
    std::function<void(const std::string&)> on_closed_;  // set before Start
    std::mutex mu_;
    std::condition_variable cv_;
    // Answers by due time, then arrival order. Guarded by mu_.
    std::multimap<std::pair<Clock::time_point, uint64_t>, Outgoing> queue_;
    uint64_t seq_ = 0;            // guarded by mu_
    bool closing_ = false;        // guarded by mu_
    std::string close_reason_;    // guarded by mu_
    bool frozen_ = false;         // guarded by mu_: the freeze command came
    std::set<int32_t> paused_;    // guarded by mu_: sessions whose AV reads are held back
    std::set<int32_t> sessions_;  // guarded by mu_: registered, not destroyed
    std::vector<std::unique_ptr<AvLink>> av_;   // guarded by mu_
    std::set<int32_t> jpeg_sessions_;           // guarded by mu_: video accepted as JPEG frames
    UrlPlayback playback_;                      // guarded by mu_
    std::unique_ptr<SessionMedia> media_;       // --decode: set at construction, then fixed
    std::map<int32_t, int64_t> url_durations_;  // guarded by mu_: --decode, OPEN_URL replies
    std::map<int32_t, std::unique_ptr<UrlPlayer>> url_players_;  // guarded by mu_: --decode
    std::atomic<bool> reader_done_{false};
    std::atomic<bool> writer_done_{false};
    std::mutex join_mu_;  // one Join at a time
    std::thread reader_;
    std::thread writer_;
};

// How many channel bytes may wait for the core thread before PushBytes waits.
constexpr size_t kChannelQueueBytes = 4 * 1024 * 1024;

}  // namespace mmr::client
