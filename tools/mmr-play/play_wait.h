// When mmr-play's play loop has next something to do: the nearest of the script's next
// step, the next progress line, the deadline and the next liveness check. The loop sleeps in
// the graph's event wait until then, so an event (EC_COMPLETE, an abort) ends the wait at once.
#pragma once

#include <chrono>
#include <optional>

namespace mmr::play {

class WakePlan {
public:
    using Clock = std::chrono::steady_clock;
    // How often the loop looks at what gives no graph event: the client's exit, the
    // channel's close, the session the client link holds, the client's log.
    static constexpr std::chrono::milliseconds kLiveness{250};

    // The nearest time given so far; the liveness check is always among them.
    void Add(Clock::time_point at) {
        if (!nearest_ || at < *nearest_)
            nearest_ = at;
    }
    // The wait until the nearest time, in whole milliseconds rounded up so that nothing is
    // done early (and the loop does not spin on waits of 0 ms before its time); 0 when due.
    long WaitMs(Clock::time_point now) const;

private:
    std::optional<Clock::time_point> nearest_;
};

}  // namespace mmr::play
