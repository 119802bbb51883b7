/*
 * Keeps the position as a held value while still and as an anchor pair while moving, so a moving
 * position is worked out from the wall time passed in and nothing has to tick.
 */
#include "client/present/media_clock.h"

namespace mmr::client::present {

Ticks MediaClock::Position(Ticks now) const {
    if (!Moving())
        return held_;
    return anchor_position_ + (now - anchor_);
}

void MediaClock::Run(Ticks now) {
    if (state_ == State::kRunning)
        return;
    state_ = State::kRunning;
    anchor_ = now;
    anchor_position_ = held_;
}

void MediaClock::Pause(Ticks now) {
    // Read before the state changes: once paused, Position returns the old held_, and the time
    // played since the anchor would be lost.
    held_ = Position(now);
    state_ = State::kPaused;
}

void MediaClock::Stop() {
    state_ = State::kStopped;
    held_ = 0;
    waiting_ = true;
}

void MediaClock::Flush(Ticks now) {
    (void)now;
    held_ = 0;
    waiting_ = true;
}

void MediaClock::DataQueued(Ticks pts, Ticks now) {
    if (!waiting_)
        return;
    waiting_ = false;
    held_ = pts > 0 ? pts : 0;
    anchor_ = now;
    anchor_position_ = held_;
}

void MediaClock::Sync(Ticks position, Ticks now) {
    if (!Moving())
        return;
    anchor_ = now;
    anchor_position_ = position;
}

}  // namespace mmr::client::present
