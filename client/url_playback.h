// How the client "plays" the URLs that source-filter sessions open: a position that runs
// between RUN and PAUSE/STOP, moved by SET_POSITIONS, and ends at the duration the OPEN_URL
// reply announced. When it ends, the client sends message 16 for the session. Time is passed
// in, so the arithmetic is tested without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

namespace mmr::client {

class UrlPlayback {
public:
    using Clock = std::chrono::steady_clock;

    // When message 16 is due, and the generation that must still be current then.
    struct Due {
        Clock::time_point at;
        uint64_t generation = 0;
    };

    explicit UrlPlayback(int64_t duration) : duration_(duration) {}

    // A duration of -1 is the one the playback was made with.
    void Open(int32_t session, int64_t duration = -1);
    std::optional<Due> Run(int32_t session, Clock::time_point now);
    void Pause(int32_t session, Clock::time_point now);  // PAUSE and STOP
    // SET_POSITIONS: current position and its AM_SEEKING_* flags.
    std::optional<Due> Seek(int32_t session, int64_t current, uint32_t flags,
                            Clock::time_point now);
    void Destroy(int32_t session);

    // true (once) when the message planned for `generation` is still wanted; the session
    // has then played to its end.
    bool TakeEnd(int32_t session, uint64_t generation);

    // Position in 100-ns units (tests); -1 for a session that opened no URL.
    int64_t Position(int32_t session, Clock::time_point now) const;

private:
    struct State {
        int64_t position = 0;  // 100-ns units, at `since` while running
        bool running = false;
        bool ended = false;
        Clock::time_point since;
        uint64_t generation = 0;  // bumped by every change; older plans are void
        int64_t duration = 0;     // 100-ns units
    };
    static int64_t Elapsed(Clock::time_point from, Clock::time_point to);
    std::optional<Due> Plan(State& s, Clock::time_point now);

    const int64_t duration_;
    std::map<int32_t, State> sessions_;
};

}  // namespace mmr::client
