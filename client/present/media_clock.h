// The media clock a session presents by: where in the stream "now" is. It runs from RUN,
// holds still while paused, starts again at 0 after a stop or a flush (the graph numbers
// the samples after a seek from the new start), and follows the audio output's position
// when there is one. Not thread-safe: the presenter guards it. Every call takes the wall
// time, so tests drive it without sleeping.
#pragma once

#include "client/present/ticks.h"

namespace mmr::client::present {

class MediaClock {
public:
    enum class State { kStopped, kPaused, kRunning };

    // RUN: the clock goes on from the position it holds. After a stop or a flush it waits
    // for the first sample (see DataQueued).
    void Run(Ticks now);
    // PAUSE: holds the position.
    void Pause(Ticks now);
    // STOP: stopped at position 0.
    void Stop();
    // A flush: back to 0, waiting for the first sample after it, in whatever state.
    void Flush(Ticks now);
    // A sample of time `pts` has been queued: a clock that waits for data takes its
    // position from it (a stream need not start at 0) and, when running, moves from now.
    void DataQueued(Ticks pts, Ticks now);
    // The audio output says that media time `position` is being heard at `now`.
    void Sync(Ticks position, Ticks now);

    Ticks Position(Ticks now) const;
    State state() const { return state_; }
    bool Running() const { return state_ == State::kRunning; }
    // Running and moving (not waiting for the first sample).
    bool Moving() const { return state_ == State::kRunning && !waiting_; }
    // Waiting for the first sample after a stop or a flush.
    bool Waiting() const { return waiting_; }

private:
    State state_ = State::kStopped;
    bool waiting_ = true;  // holds until a sample is queued
    Ticks held_ = 0;       // the position while not moving
    Ticks anchor_ = 0;     // wall time at which the position was anchor_position_
    Ticks anchor_position_ = 0;
};

}  // namespace mmr::client::present
