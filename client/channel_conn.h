// One channel connection from a server process: reads its command records, answers each as
// the policies say (at once, late, never, or by dropping the channel), keeps its sessions
// and starts their AV connections.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "client/av_link.h"
#include "client/client_core.h"
#include "client/command_view.h"
#include "client/decode/session_media.h"
#include "client/decode/url_player.h"
#include "client/url_playback.h"

namespace mmr::client {

class ChannelConn {
public:
    ChannelConn(ClientCore& core, UniqueFd fd, int index);
    ~ChannelConn();  // ends and joins its threads and AV links
    ChannelConn(const ChannelConn&) = delete;
    ChannelConn& operator=(const ChannelConn&) = delete;

    void Start();
    // Reader, writer and every AV link have ended.
    bool Finished();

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

    void ReadLoop();
    void WriteLoop();
    // false when the channel must close (protocol error or a drop policy).
    bool Handle(const MmrCommandHeader& h, std::span<const uint8_t> payload);
    void StartAvLink(const CommandView& v, int32_t* status);
    void Queue(Outgoing out, Clock::duration delay);
    void QueueAt(Outgoing out, Clock::time_point due);
    void TrackPlayback(const CommandView& v);
    void SendEndOfStream(int32_t session);
    bool IsJpegSession(int32_t session);
    void EndSessions();
    void Close();  // shuts the socket and ends the writer

    ClientCore& core_;
    const UniqueFd fd_;
    const int index_;
    std::mutex mu_;
    std::condition_variable cv_;
    // Answers by due time, then arrival order. Guarded by mu_.
    std::multimap<std::pair<Clock::time_point, uint64_t>, Outgoing> queue_;
    uint64_t seq_ = 0;                          // guarded by mu_
    bool closing_ = false;                      // guarded by mu_
    std::set<int32_t> sessions_;                // guarded by mu_: registered, not destroyed
    std::vector<std::unique_ptr<AvLink>> av_;   // guarded by mu_
    std::set<int32_t> jpeg_sessions_;           // guarded by mu_: video accepted as JPEG frames
    UrlPlayback playback_;                      // guarded by mu_
    std::unique_ptr<SessionMedia> media_;       // --decode: set at construction, then fixed
    std::map<int32_t, int64_t> url_durations_;  // guarded by mu_: --decode, OPEN_URL replies
    std::map<int32_t, std::unique_ptr<UrlPlayer>> url_players_;  // guarded by mu_: --decode
    std::atomic<bool> reader_done_{false};
    std::atomic<bool> writer_done_{false};
    std::thread reader_;
    std::thread writer_;
};

}  // namespace mmr::client
