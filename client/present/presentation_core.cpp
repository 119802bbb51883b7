/*
 * Turns commands, queued samples and wall time into presentation decisions. Commands and OnQueued
 * change the clock and the flags; Advance reads them, takes due frames off the buffer and tells
 * its caller what to show, whether the end is due and when to call again. With an audio device
 * FillAudio drains the sound and corrects the clock; without one Advance drops the sound that the
 * clock has passed. Both raise presented_end_, against which a pending end is tested.
 */
#include "client/present/presentation_core.h"

#include <algorithm>
#include <cstring>

namespace mmr::client::present {
namespace {

// How often an idle presentation looks again (window events, a delayed end).
constexpr Ticks kIdleWake = 50 * kTicksPerMs;

}  // namespace

PresentationCore::PresentationCore(JitterBuffer& buffer, bool audio_device,
                                   EndOfStreamMode end_mode, Ticks end_delay)
    : buffer_(buffer), audio_device_(audio_device), end_mode_(end_mode), end_delay_(end_delay) {}

void PresentationCore::Run(Ticks now) {
    if (clock_.Running())
        return;
    // The first Run after construction or a Stop begins a start latency measurement; resuming from
    // a pause does not.
    if (fresh_)
        run_at_ = now;
    fresh_ = false;
    clock_.Run(now);
}

void PresentationCore::Pause(Ticks now) {
    clock_.Pause(now);
}

void PresentationCore::Expect(bool video) {
    expect_[video] = true;
}

void PresentationCore::ResetPreroll() {
    queued_[0] = queued_[1] = false;
    preroll_pts_.reset();
    preroll_since_.reset();
}

void PresentationCore::MaybeStart(bool force, Ticks now) {
    // A clock that already has its position is left alone, and without a queued sample there is no
    // time to start from, even when forced.
    if (!clock_.Waiting() || !preroll_pts_)
        return;
    // A stream that was not announced does not hold up the start. With both announced and only
    // sound queued, this stays false until a picture is queued.
    const bool all = (!expect_[0] || queued_[0]) && (!expect_[1] || queued_[1]);
    if (all || force)
        clock_.DataQueued(*preroll_pts_, now);
}

void PresentationCore::Stop(Ticks now) {
    (void)now;
    clock_.Stop();
    ResetPreroll();
    figures_.frames_dropped += buffer_.Clear();
    fresh_ = true;
    run_at_.reset();
    flush_at_.reset();
    audio_seen_ = false;
    dry_ = false;
    last_video_pts_.reset();
    presented_end_ = 0;
    at_end_ = false;
    // Nothing more will be presented: an end still owed is owed now.
    if (end_pending_ || end_due_) {
        end_pending_ = false;
        end_due_.reset();
        end_now_ = true;
    }
}

void PresentationCore::BeginFlush(Ticks now) {
    figures_.frames_dropped += buffer_.BeginFlush();
    clock_.Flush(now);
    ResetPreroll();
    flush_at_ = now;
    audio_seen_ = false;
    dry_ = false;
    last_video_pts_.reset();
    presented_end_ = 0;
    // The stream goes on elsewhere; its own END_OF_STREAM will follow.
    at_end_ = false;
    end_pending_ = false;
    end_due_.reset();
}

void PresentationCore::EndFlush(bool video, Ticks now) {
    (void)now;
    buffer_.EndFlush(video);
}

void PresentationCore::EndOfStream(Ticks now) {
    at_end_ = true;
    MaybeStart(true, now);  // nothing more is coming for the stream still awaited
    switch (end_mode_) {
        case EndOfStreamMode::kImmediate:
            end_now_ = true;
            break;
        case EndOfStreamMode::kDelayed:
            end_due_ = now + end_delay_;
            break;
        case EndOfStreamMode::kPresented:
            end_pending_ = true;
            break;
    }
}

void PresentationCore::OnQueued(bool video, Ticks pts, Ticks now) {
    // A start waits until every announced stream has its first sample queued (a server's
    // decoder may take a while over its first picture while the sound is already here):
    // starting on the sound alone would make the first pictures late.
    queued_[video] = true;
    // The earliest time counts, not the first to arrive: sound at 80 ms, then the awaited video at
    // 40 ms, starts the clock at 40 ms.
    preroll_pts_ = preroll_pts_ ? std::min(*preroll_pts_, pts) : pts;
    if (!preroll_since_)
        preroll_since_ = now;
    MaybeStart(false, now);
    if (!video) {
        audio_seen_ = true;
        dry_ = false;
    }
}

void PresentationCore::OnDiscarded(bool video) {
    if (video)
        ++figures_.frames_dropped;
}

void PresentationCore::Underrun() {
    // Counted only on the change to dry, so repeated calls during one gap add a single underrun.
    if (!dry_)
        ++figures_.underruns;
    dry_ = true;
}

void PresentationCore::FillAudio(int16_t* out, size_t frames, int32_t channels, int32_t rate,
                                 Ticks latency, Ticks now) {
    size_t got = 0;
    if (clock_.Moving() && rate > 0) {
        Ticks pts = 0;
        got = buffer_.ReadAudio(out, frames, channels, &pts);
        if (got > 0) {
            dry_ = false;
            // What is copied now is heard only after the latency, so the position being heard is
            // earlier: a block at 1000 ms with 50 ms latency puts the clock at 950 ms.
            clock_.Sync(pts - latency, now);
            const Ticks end = pts + static_cast<Ticks>(got) * kTicksPerSecond / rate;
            audio_end_ = std::max(audio_end_, end);
            presented_end_ = std::max(presented_end_, end);
        }
        if (got < frames && audio_seen_ && !at_end_ && buffer_.AudioHeld() == 0)
            Underrun();
    }
    // Silences whatever was not filled, which is the whole buffer while the clock is still. With
    // 480 of 1024 stereo frames read, samples 960 to 2047 become zero.
    std::memset(out + got * channels, 0, (frames - got) * channels * sizeof(int16_t));
}

PresentationCore::Step PresentationCore::Advance(Ticks now) {
    Step step;
    step.wake = now + kIdleWake;
    if (clock_.Waiting() && preroll_since_) {
        if (now - *preroll_since_ >= kPrerollLimit)
            MaybeStart(true, now);
        else
            step.wake = std::min(step.wake, *preroll_since_ + kPrerollLimit);
    }
    // Taken after the forced start above, so that the frames below are judged by the new position.
    const Ticks pos = clock_.Position(now);
    if (clock_.Moving()) {
        if (!audio_device_) {
            if (std::optional<Ticks> end = buffer_.DropAudioBefore(pos)) {
                audio_end_ = std::max(audio_end_, *end);
                presented_end_ = std::max(presented_end_, *end);
            }
            // Played past all the sound there is, with more to come.
            if (audio_seen_ && !at_end_ && buffer_.AudioHeld() == 0 && pos > audio_end_)
                Underrun();
        }
        while (std::optional<QueuedFrame> f = buffer_.FrontVideo()) {
            // The spacing of the last two frames stands in for a missing duration. A time that
            // does not increase leaves the previous value in place.
            if (last_video_pts_ && f->pts > *last_video_pts_)
                frame_duration_ = f->pts - *last_video_pts_;
            const Ticks duration = f->duration > 0 ? f->duration : frame_duration_;
            if (pos < f->pts) {
                step.wake = std::min(step.wake, now + (f->pts - pos));
                break;
            }
            buffer_.PopVideo();
            last_video_pts_ = f->pts;
            presented_end_ = std::max(presented_end_, f->pts + duration);
            // With a 40 ms duration, a frame of time 100 ms is still shown at position 140 ms but
            // dropped at 141 ms. The loop then tries the next frame, so one call can clear a
            // backlog.
            if (pos - f->pts > duration) {
                ++figures_.frames_late;
                ++figures_.frames_dropped;
                continue;
            }
            ++figures_.frames_presented;
            figures_.AddOffset(f->pts - pos);
            if (run_at_) {
                figures_.start_latency.push_back(now - *run_at_);
                run_at_.reset();
            }
            if (flush_at_) {
                figures_.seek_latency.push_back(now - *flush_at_);
                flush_at_.reset();
            }
            step.show = std::move(f);
            step.wake = now;  // the next one may be due at once
            break;
        }
    }
    // An empty buffer is not enough, because the last sample taken still lasts a while: a frame at
    // 960 ms lasting 40 ms holds the end back until position 1000 ms.
    if (end_pending_ && buffer_.Empty() && pos >= presented_end_) {
        end_pending_ = false;
        end_now_ = true;
    }
    if (end_due_) {
        if (now >= *end_due_) {
            end_due_.reset();
            end_now_ = true;
        } else {
            step.wake = std::min(step.wake, *end_due_);
        }
    }
    if (end_now_) {
        end_now_ = false;
        step.end_now = true;
    }
    return step;
}

}  // namespace mmr::client::present
