// The decisions of a session's presentation, free of threads and devices: which frame is
// due, which is too late, when the sound has run dry, when the end has been presented, and
// the figures. The presenter calls it under its lock with the wall time; tests call it with
// a time of their own.
#pragma once

#include <optional>

#include "client/present/jitter_buffer.h"
#include "client/present/media_clock.h"
#include "client/present/presentation_figures.h"

namespace mmr::client::present {

// When message 16 goes back after END_OF_STREAM.
enum class EndOfStreamMode {
    kPresented,  // once the last queued sample has been presented
    kImmediate,  // at once, as a client that does not present
    kDelayed,    // a fixed delay after END_OF_STREAM came, whatever was presented
};

constexpr Ticks kDefaultFrameDuration = 40 * kTicksPerMs;
// How long a start waits, from its first queued sample, for the first sample of every other
// announced stream before the clock goes anyway. Well inside the jitter buffer, so the
// stream that came first never fills its buffer while it waits.
constexpr Ticks kPrerollLimit = 200 * kTicksPerMs;

class PresentationCore {
public:
    // `audio_device`: a sound device pulls the sound (FillAudio) and its position drives
    // the clock; otherwise the sound is taken off the buffer at the clock.
    PresentationCore(JitterBuffer& buffer, bool audio_device, EndOfStreamMode end_mode,
                     Ticks end_delay);

    // Commands, as they come.
    void Run(Ticks now);
    void Pause(Ticks now);
    void Stop(Ticks now);  // clears the queue; an end still owed is owed no more (End)
    void BeginFlush(Ticks now);
    void EndFlush(bool video, Ticks now);
    void EndOfStream(Ticks now);
    // The server announced this stream (its format): a start waits for its first sample.
    void Expect(bool video);

    // The buffer has queued a sample.
    void OnQueued(bool video, Ticks pts, Ticks now);
    // A sample was discarded before it was queued (it preceded its end flush).
    void OnDiscarded(bool video);

    // The sound device's callback: fills `frames` frames (silence where nothing is
    // queued). `latency`: how long what is handed over now takes to be heard.
    void FillAudio(int16_t* out, size_t frames, int32_t channels, int32_t rate, Ticks latency,
                   Ticks now);

    struct Step {
        std::optional<QueuedFrame> show;  // present this frame now
        bool end_now = false;             // send message 16 now
        Ticks wake = 0;                   // call again by this wall time at the latest
    };
    Step Advance(Ticks now);

    Ticks Position(Ticks now) const { return clock_.Position(now); }
    const MediaClock& clock() const { return clock_; }
    const PresentationFigures& figures() const { return figures_; }
    PresentationFigures& figures() { return figures_; }
    bool EndOwed() const { return end_pending_ || end_due_.has_value(); }

private:
    void Underrun();
    void ResetPreroll();
    // Starts a clock that waits for data once every announced stream has a sample queued,
    // or `force`.
    void MaybeStart(bool force, Ticks now);

    JitterBuffer& buffer_;
    const bool audio_device_;
    const EndOfStreamMode end_mode_;
    const Ticks end_delay_;
    MediaClock clock_;
    PresentationFigures figures_;
    Ticks frame_duration_ = kDefaultFrameDuration;  // the last frame's
    std::optional<Ticks> last_video_pts_;           // of the last frame shown or dropped
    Ticks presented_end_ = 0;             // end of the last sample presented (either stream)
    bool audio_seen_ = false;             // since the last stop or flush
    Ticks audio_end_ = 0;                 // end of the last sound taken off the buffer
    bool dry_ = false;                    // in an underrun now
    bool at_end_ = false;                 // END_OF_STREAM came: a dry buffer is no underrun
    bool end_pending_ = false;            // kPresented: owed once everything is presented
    std::optional<Ticks> end_due_;        // kDelayed: owed at this wall time
    bool end_now_ = false;                // owed at the next Advance
    std::optional<Ticks> run_at_;         // a start whose first frame is still to come
    std::optional<Ticks> flush_at_;       // a seek whose first frame is still to come
    bool fresh_ = true;                   // no RUN since the last stop
    bool expect_[2] = {false, false};     // [video]: announced by the server
    bool queued_[2] = {false, false};     // [video]: a sample queued since the last stop or flush
    std::optional<Ticks> preroll_pts_;    // the earliest of them
    std::optional<Ticks> preroll_since_;  // when the first of them was queued
};

}  // namespace mmr::client::present
