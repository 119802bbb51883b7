/*
 * Holds decoded pictures and sound between the threads that push them and those that present them,
 * under one mutex and one condition variable. A push waits while its stream is full, until a read
 * makes room, the other stream runs short, or a flush, clear or close intervenes. Clearing
 * advances an epoch, which tells a waiting push that its sample belongs to what was dropped. A
 * flush begins for both streams together but ends for each separately, and pushes to a stream
 * still flushing are discarded.
 */
#include "client/present/jitter_buffer.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace mmr::client::present {
namespace {

Ticks EndOf(const QueuedFrame& f) {
    return f.pts + std::max<Ticks>(f.duration, 0);
}
Ticks EndOf(const PcmBlock& b) {
    return b.pts + b.Duration();
}

}  // namespace

JitterBuffer::JitterBuffer(Ticks capacity, size_t max_items, size_t starved_bytes)
    : capacity_(capacity > 0 ? capacity : 1),
      max_items_(max_items > 0 ? max_items : 1),
      starved_bytes_(starved_bytes) {}

// Set this before the first push: PushItem reads the callback without the lock.
void JitterBuffer::SetOnQueued(std::function<void(Ticks)> on_queued) {
    on_queued_ = std::move(on_queued);
}

Ticks JitterBuffer::HeldLocked(bool video) const {
    // The media span from the first sample held to the end of the last.
    if (video)
        return video_.empty() ? 0 : std::max<Ticks>(EndOf(video_.back()) - video_.front().pts, 0);
    if (audio_.empty())
        return 0;
    const PcmBlock& f = audio_.front();
    // Takes off the part of the front block already read: 4410 frames at 44100 Hz shorten the held
    // span by 0.1 s.
    const Ticks read = f.rate > 0 ? static_cast<Ticks>(audio_read_) * kTicksPerSecond / f.rate : 0;
    return std::max<Ticks>(EndOf(audio_.back()) - (f.pts + read), 0);
}

template <class Item>
JitterBuffer::Push JitterBuffer::PushItem(std::deque<Item>& queue, Item item, bool video) {
    // Kept aside because item has been moved into the queue by the time the callback needs its
    // time.
    const Ticks pts = item.pts;
    {
        std::unique_lock<std::mutex> lock(mu_);
        // If a clear happens during the wait the numbers differ, even when the flush has already
        // ended again, and the old sample is still discarded.
        const uint64_t epoch = epoch_;
        // Full when the sample would take the stream past its capacity, unless the other
        // stream, which has data coming, runs short: its samples may be behind this one's on
        // the connection (the server may send one stream well ahead of the other), and
        // waiting here would starve it. Even then no stream holds more than kStarvedBytes.
        const Ticks end = EndOf(item);
        auto full = [&] {
            // An empty queue takes any sample, so one longer than the whole capacity cannot block
            // forever.
            if (queue.empty())
                return false;
            const bool other_active =
                video ? audio_active_ || audio_expected_ : video_active_ || video_expected_;
            // With a capacity of 1000, another stream holding 400 is short. Then only the byte
            // limit applies, not the time span or the item count.
            const bool other_short = other_active && HeldLocked(!video) < capacity_ / 2;
            const size_t bytes = video ? video_bytes_ : audio_bytes_;
            if (other_short)
                return bytes + BytesOf(item) > starved_bytes_;
            // Only the part past the present end counts as growth: 900 held and a sample ending
            // 200 later make 1100, which waits at a capacity of 1000.
            const Ticks grown = HeldLocked(video) + std::max(end - EndOf(queue.back()), Ticks{0});
            return grown > capacity_ || queue.size() >= max_items_;
        };
        auto flushing = [&] { return video ? flushing_video_ : flushing_audio_; };
        if (!closed_ && !flushing() && full()) {
            ++waiting_;
            // Wakes WaitUntilWaiting, which watches waiting_ through the same condition variable.
            cv_.notify_all();
            cv_.wait(lock, [&] { return closed_ || epoch_ != epoch || flushing() || !full(); });
            --waiting_;
        }
        if (closed_)
            return Push::kClosed;
        if (flushing() || epoch_ != epoch)
            return Push::kDiscarded;
        (video ? video_bytes_ : audio_bytes_) += BytesOf(item);
        queue.push_back(std::move(item));
        (video ? video_active_ : audio_active_) = true;
        // A stream that has grown may release a wait of the other one.
        cv_.notify_all();
    }
    // Called after the lock is released, so the callback may use this buffer without deadlock.
    if (on_queued_)
        on_queued_(pts);
    return Push::kQueued;
}

JitterBuffer::Push JitterBuffer::PushVideo(QueuedFrame frame) {
    return PushItem(video_, std::move(frame), true);
}

JitterBuffer::Push JitterBuffer::PushAudio(PcmBlock block) {
    // Keeps zero rates out of the queue, since ReadAudio divides by the rate.
    if (block.channels <= 0 || block.rate <= 0 || block.samples.empty())
        return Push::kDiscarded;
    return PushItem(audio_, std::move(block), false);
}

size_t JitterBuffer::BeginFlush() {
    std::lock_guard<std::mutex> lock(mu_);
    // The flags and the clearing share one hold of the lock, so no push can slip a sample in
    // between.
    flushing_video_ = flushing_audio_ = true;
    return ClearLocked();
}

// Makes a stream count as active before its first sample, so a push on the other one does not wait
// at its capacity while this one is still empty. ClearLocked leaves this mark set.
void JitterBuffer::Expect(bool video) {
    std::lock_guard<std::mutex> lock(mu_);
    (video ? video_expected_ : audio_expected_) = true;
    cv_.notify_all();
}

void JitterBuffer::EndFlush(bool video) {
    std::lock_guard<std::mutex> lock(mu_);
    (video ? flushing_video_ : flushing_audio_) = false;
    cv_.notify_all();
}

size_t JitterBuffer::Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    return ClearLocked();
}

size_t JitterBuffer::ClearLocked() {
    video_active_ = audio_active_ = false;
    const size_t frames = video_.size();
    video_.clear();
    audio_.clear();
    audio_read_ = 0;
    video_bytes_ = audio_bytes_ = 0;
    ++epoch_;
    cv_.notify_all();
    // Counts the dropped pictures only, not the sound blocks.
    return frames;
}

void JitterBuffer::Close() {
    std::lock_guard<std::mutex> lock(mu_);
    // Final: nothing resets it, and waiting pushes wake and return kClosed.
    closed_ = true;
    video_.clear();
    audio_.clear();
    audio_read_ = 0;
    video_bytes_ = audio_bytes_ = 0;
    cv_.notify_all();
}

std::optional<QueuedFrame> JitterBuffer::FrontVideo() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (video_.empty())
        return std::nullopt;
    return video_.front();
}

void JitterBuffer::PopAudioLocked() {
    // The min keeps the unsigned count from wrapping below zero.
    audio_bytes_ -= std::min(audio_bytes_, BytesOf(audio_.front()));
    audio_.pop_front();
    audio_read_ = 0;
}

size_t JitterBuffer::BytesOf(const PcmBlock& b) {
    return sizeof b + b.samples.size() * sizeof(int16_t);
}

size_t JitterBuffer::BytesOf(const QueuedFrame& f) {
    if (!f.picture)
        return sizeof f;
    const int n = av_image_get_buffer_size(static_cast<AVPixelFormat>(f.picture->format),
                                           f.picture->width, f.picture->height, 1);
    // A negative result is an error code, so such a picture counts only as its struct.
    return sizeof f + (n > 0 ? static_cast<size_t>(n) : 0);
}

void JitterBuffer::PopVideo() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!video_.empty()) {
        video_bytes_ -= std::min(video_bytes_, BytesOf(video_.front()));
        video_.pop_front();
    }
    cv_.notify_all();
}

// Returns the frames copied, which may be fewer than asked; the rest of out is left untouched for
// the caller to fill. *pts receives the time of the first frame copied.
size_t JitterBuffer::ReadAudio(int16_t* out, size_t frames, int32_t channels, Ticks* pts) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t done = 0;
    bool first = true;
    while (done < frames && !audio_.empty()) {
        const PcmBlock& b = audio_.front();
        if (b.channels != channels) {
            // Another layout than the output's: its time passes in silence.
            PopAudioLocked();
            continue;
        }
        if (first && pts != nullptr)
            *pts = b.pts + static_cast<Ticks>(audio_read_) * kTicksPerSecond / b.rate;
        first = false;
        const size_t n = std::min<size_t>(frames - done, b.Frames() - audio_read_);
        std::memcpy(out + done * channels, b.samples.data() + audio_read_ * channels,
                    n * channels * sizeof(int16_t));
        done += n;
        audio_read_ += n;
        if (audio_read_ >= static_cast<size_t>(b.Frames())) {
            PopAudioLocked();
        }
    }
    if (done > 0)
        cv_.notify_all();
    return done;
}

std::optional<Ticks> JitterBuffer::DropAudioBefore(Ticks position) {
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<Ticks> end;
    // Drops whole blocks only. At position 100, blocks 0-50 and 50-100 go and 100 is returned,
    // while a block 90-140 would stay complete.
    while (!audio_.empty() && EndOf(audio_.front()) <= position) {
        end = EndOf(audio_.front());
        PopAudioLocked();
    }
    if (end)
        cv_.notify_all();
    return end;
}

Ticks JitterBuffer::VideoHeld() const {
    std::lock_guard<std::mutex> lock(mu_);
    return HeldLocked(true);
}

Ticks JitterBuffer::AudioHeld() const {
    std::lock_guard<std::mutex> lock(mu_);
    return HeldLocked(false);
}

bool JitterBuffer::Empty() const {
    std::lock_guard<std::mutex> lock(mu_);
    return video_.empty() && audio_.empty();
}

int JitterBuffer::Waiting() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_;
}

bool JitterBuffer::WaitUntilWaiting(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    // False means the timeout passed with fewer than n pushes waiting.
    return cv_.wait_for(lock, timeout, [&] { return waiting_ >= n; });
}

}  // namespace mmr::client::present
