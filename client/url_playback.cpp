/*
 * Tracks a playback position per session from the times the caller passes in, without any timer of
 * its own. Run and Seek return a Due; the caller waits until then and asks TakeEnd whether that
 * plan still holds. Changes in between bump the session's generation, which makes the earlier plan
 * fail there.
 */
#include "client/url_playback.h"

#include <algorithm>

namespace mmr::client {
namespace {

// AM_SEEKING_* positioning bits.
constexpr uint32_t kPositioningMask = 0x3;
constexpr uint32_t kAbsolute = 0x1;
constexpr uint32_t kRelative = 0x2;

}  // namespace

int64_t UrlPlayback::Elapsed(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(to -
                                                                                               from)
        .count();
}

void UrlPlayback::Open(int32_t session, int64_t duration) {
    State& s = sessions_[session];
    // The generation carries on through the reset, so a plan made before a reopen does not end the
    // new URL.
    s = State{0, false, false, {}, s.generation + 1, duration >= 0 ? duration : duration_};
}

std::optional<UrlPlayback::Due> UrlPlayback::Plan(State& s, Clock::time_point now) {
    ++s.generation;
    // An ended session gets no new plan until Seek clears the flag.
    if (!s.running || s.ended)
        return std::nullopt;
    s.since = now;
    int64_t left = std::max<int64_t>(0, s.duration - s.position);
    // With duration 100 and position 30, the end is due 70 units (7 microseconds) from now.
    return Due{now + std::chrono::duration<int64_t, std::ratio<1, 10000000>>(left), s.generation};
}

std::optional<UrlPlayback::Due> UrlPlayback::Run(int32_t session, Clock::time_point now) {
    auto it = sessions_.find(session);
    // A repeated RUN leaves the generation alone, so the plan already handed out stays valid.
    if (it == sessions_.end() || it->second.running)
        return std::nullopt;
    it->second.running = true;
    return Plan(it->second, now);
}

void UrlPlayback::Pause(int32_t session, Clock::time_point now) {
    auto it = sessions_.find(session);
    if (it == sessions_.end())
        return;
    State& s = it->second;
    if (s.running)
        s.position = std::min(s.duration, s.position + Elapsed(s.since, now));
    s.running = false;
    ++s.generation;
}

std::optional<UrlPlayback::Due> UrlPlayback::Seek(int32_t session, int64_t current, uint32_t flags,
                                                  Clock::time_point now) {
    auto it = sessions_.find(session);
    if (it == sessions_.end())
        return std::nullopt;
    State& s = it->second;
    const uint32_t how = flags & kPositioningMask;
    if (how != kAbsolute && how != kRelative)
        return std::nullopt;  // the current position is left as it is
    int64_t base = s.running ? s.position + Elapsed(s.since, now) : s.position;
    int64_t target = how == kAbsolute ? current : base + current;
    // Seeking past the end stops at the duration, which makes the end due immediately if running.
    s.position = std::clamp<int64_t>(target, 0, s.duration);
    s.ended = false;
    return Plan(s, now);
}

void UrlPlayback::Destroy(int32_t session) {
    sessions_.erase(session);
}

bool UrlPlayback::TakeEnd(int32_t session, uint64_t generation) {
    auto it = sessions_.find(session);
    // The ended check makes a second call with the same generation return false.
    if (it == sessions_.end() || it->second.generation != generation || it->second.ended)
        return false;
    it->second.ended = true;
    it->second.position = it->second.duration;
    return true;
}

int64_t UrlPlayback::Position(int32_t session, Clock::time_point now) const {
    auto it = sessions_.find(session);
    if (it == sessions_.end())
        return -1;
    const State& s = it->second;
    if (s.ended)
        return s.duration;
    return s.running ? std::min(s.duration, s.position + Elapsed(s.since, now)) : s.position;
}

}  // namespace mmr::client
