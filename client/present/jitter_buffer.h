// The bounded buffer between a session's AV connection and its presentation. A push waits
// while its sample would take its stream past the capacity's worth of media (see PushItem
// for when the other stream runs short): the AV reader then
// stops reading, TCP fills, and the server's send blocks, which is what paces the server. The wait
// holds only this buffer's lock, which every other caller takes briefly and never while it waits,
// so commands go on while the reader waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "client/present/media_items.h"

namespace mmr::client::present {

constexpr Ticks kDefaultJitterCapacity = 500 * kTicksPerMs;
// While the other stream runs short, a stream may hold up to this many bytes (decoded) past
// its capacity: the server may have sent all of one stream's samples ahead of the other's.
constexpr size_t kStarvedBytes = 64u << 20;

class JitterBuffer {
public:
    // `max_items` bounds each stream also when its samples carry no usable times;
    // `starved_bytes` bounds a stream that grows while the other runs short.
    explicit JitterBuffer(Ticks capacity = kDefaultJitterCapacity, size_t max_items = 1024,
                          size_t starved_bytes = kStarvedBytes);

    enum class Push { kQueued, kDiscarded, kClosed };
    // Waits while the stream is full. kDiscarded: a flush is in progress for that stream
    // (the sample precedes its end-flush packet), or one began while waiting.
    Push PushVideo(QueuedFrame frame);
    Push PushAudio(PcmBlock block);

    // BEGINFLUSH: everything held goes, and samples are discarded until the stream's
    // end-flush packet. Returns the video frames discarded.
    size_t BeginFlush();
    void EndFlush(bool video);
    // STOP: everything held goes. Returns the video frames discarded.
    size_t Clear();
    // The session is over: waiting pushes return kClosed, and so does every later one.
    void Close();
    // The session has this stream (the server said where its video goes) before any of its
    // samples came: the other stream may grow while this one runs short. Kept across flushes.
    void Expect(bool video);
    // Called (without this buffer's lock) after each queued sample.
    void SetOnQueued(std::function<void(Ticks pts)> on_queued);

    // Consumer side.
    std::optional<QueuedFrame> FrontVideo() const;
    void PopVideo();
    // Up to `frames` frames of sound into `out` (channels × frames samples); returns the
    // frames copied. *pts: the time of the first one.
    size_t ReadAudio(int16_t* out, size_t frames, int32_t channels, Ticks* pts);
    // Drops the sound that ends at or before `position`; returns the end of the last
    // block dropped, or nullopt.
    std::optional<Ticks> DropAudioBefore(Ticks position);

    Ticks VideoHeld() const;
    Ticks AudioHeld() const;
    bool Empty() const;
    // Pushes waiting for room now (tests wait on this state, bounded).
    int Waiting() const;
    bool WaitUntilWaiting(int n, std::chrono::milliseconds timeout) const;
    Ticks capacity() const { return capacity_; }

private:
    // Under mu_: drops everything held, wakes waiting pushes; the video frames dropped.
    size_t ClearLocked();
    template <class Item>
    Push PushItem(std::deque<Item>& queue, Item item, bool video);
    Ticks HeldLocked(bool video) const;
    void PopAudioLocked();
    static size_t BytesOf(const QueuedFrame& frame);
    static size_t BytesOf(const PcmBlock& block);

    const Ticks capacity_;
    const size_t max_items_;
    const size_t starved_bytes_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::deque<QueuedFrame> video_;  // guarded by mu_
    std::deque<PcmBlock> audio_;     // guarded by mu_
    size_t audio_read_ = 0;          // guarded by mu_: frames of audio_.front() already read
    size_t video_bytes_ = 0, audio_bytes_ = 0;  // guarded by mu_: what each queue holds
    bool flushing_video_ = false;               // guarded by mu_
    bool flushing_audio_ = false;               // guarded by mu_
    bool closed_ = false;                       // guarded by mu_
    // Guarded by mu_: the stream has queued samples since the last flush or stop.
    bool video_active_ = false, audio_active_ = false;
    bool video_expected_ = false, audio_expected_ = false;  // guarded by mu_
    uint64_t epoch_ = 0;                    // guarded by mu_: counts flushes, clears and closes
    int waiting_ = 0;                       // guarded by mu_
    std::function<void(Ticks)> on_queued_;  // set before use
};

}  // namespace mmr::client::present
