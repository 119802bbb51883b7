/*
 * Plays one session: media is pushed into the jitter buffer, commands change the core, and a
 * thread running Loop asks the core what to do next and does it. Callers change state under mu_,
 * set wake_ and notify, which makes Loop ask again instead of sleeping out its old deadline. Slow
 * work, such as drawing, logging and answering an end, runs with mu_ released. Sound takes another
 * path: the device's callback enters Pull, which has the core fill the samples. Close must come
 * before destruction ends, since both threads use the members.
 */
#include "client/present/presenter.h"

#include <algorithm>
#include <cmath>

namespace mmr::client::present {
namespace {

double Ms(Ticks t) {
    return static_cast<double>(t) / kTicksPerMs;
}

// IBasicAudio's volume: hundredths of a decibel of attenuation.
double Gain(int32_t volume) {
    if (volume >= 0)
        return 1.0;
    if (volume <= -10000)
        return 0.0;
    // 2000 is 100 hundredths times the 20 of the amplitude formula: -2000 is -20 dB and gives 0.1.
    return std::pow(10.0, volume / 2000.0);
}

}  // namespace

Presenter::Presenter(int32_t session, PresentOptions options)
    : session_(session),
      options_(std::move(options)),
      time_(options_.time != nullptr ? *options_.time : SteadyTime()),
      buffer_(options_.jitter_capacity),
      core_(buffer_, options_.audio_device, options_.end_mode, options_.end_delay) {
    // Started in the body, once the members Loop uses have been initialised.
    thread_ = std::thread([this] { Loop(); });
}

Presenter::~Presenter() {
    Close();
}

void Presenter::Log(JsonLine line) const {
    if (options_.log)
        options_.log(line);
}

void Presenter::OnVideo(QueuedFrame frame) {
    const Ticks pts = frame.pts;
    // The push may wait for room, so it runs before mu_ is taken; Loop needs mu_ to move on and
    // make that room. The time was copied first because the frame is moved away here.
    const JitterBuffer::Push r = buffer_.PushVideo(std::move(frame));
    std::lock_guard<std::mutex> lock(mu_);
    if (r == JitterBuffer::Push::kQueued)
        core_.OnQueued(true, pts, Now());
    else if (r == JitterBuffer::Push::kDiscarded)
        core_.OnDiscarded(true);
    wake_ = true;
    cv_.notify_all();
}

void Presenter::OnAudio(PcmBlock block) {
    // The device is opened or changed to the block's format before the block is queued.
    if (options_.audio_device)
        OpenAudio(block);
    const Ticks pts = block.pts;
    const JitterBuffer::Push r = buffer_.PushAudio(std::move(block));
    std::lock_guard<std::mutex> lock(mu_);
    if (r == JitterBuffer::Push::kQueued)
        core_.OnQueued(false, pts, Now());
    wake_ = true;
    cv_.notify_all();
}

// Reopens when the rate or channel count changes. One failure is remembered, so the notice appears
// once and later blocks do not try again.
void Presenter::OpenAudio(const PcmBlock& block) {
    std::lock_guard<std::mutex> lock(device_mu_);
    if (device_failed_ ||
        (device_.IsOpen() && device_.rate() == block.rate && device_.channels() == block.channels))
        return;
    std::string error;
    {
        std::lock_guard<std::mutex> core_lock(mu_);
        device_channels_ = 0;  // the callback gives silence until the device is set
    }
    // Called without mu_, because the callback may already run and takes that lock in Pull.
    if (!device_.Open(
            block.rate, block.channels,
            [this](int16_t* out, size_t frames, Ticks latency) { Pull(out, frames, latency); },
            &error)) {
        device_failed_ = true;
        if (options_.notice)
            options_.notice("session " + std::to_string(session_) + ": no sound output: " + error);
        return;
    }
    bool running = false;
    {
        std::lock_guard<std::mutex> core_lock(mu_);
        device_channels_ = block.channels;
        device_rate_ = block.rate;
        // Run, Pause and Stop change the core first and then take device_mu_, which is held here.
        // A command arriving after this read therefore makes its own Play call after the one
        // below, and the device ends in the right state.
        running = core_.clock().Running();
    }
    device_.Play(running);
}

// Runs on the audio thread. Zero channels means that the device is being set up and its format is
// not yet known to the core.
void Presenter::Pull(int16_t* out, size_t frames, Ticks latency) {
    int32_t channels = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        channels = device_channels_;
        if (channels > 0)
            core_.FillAudio(out, frames, channels, device_rate_, latency, Now());
    }
    if (channels <= 0)
        return;  // SDL hands a silent buffer
    const int32_t volume = volume_.load();
    if (volume < 0) {
        const double gain = Gain(volume);
        // The gain is at most 1, so the product stays within 16 bits; at 0.5 a sample of 1001
        // becomes 501.
        for (size_t i = 0; i < frames * channels; ++i)
            out[i] = static_cast<int16_t>(std::lround(out[i] * gain));
    }
}

void Presenter::OnEndFlush(bool video) {
    std::lock_guard<std::mutex> lock(mu_);
    core_.EndFlush(video, Now());
}

void Presenter::OnEnd(std::function<void()> presented) {
    std::lock_guard<std::mutex> lock(mu_);
    // The answer is stored under the same lock that tells the core of the end, so Loop cannot see
    // the end without it.
    ends_.push_back(std::move(presented));
    core_.EndOfStream(Now());
    wake_ = true;
    cv_.notify_all();
}

// The inner scope releases mu_ before device_mu_ is taken. Nesting them the other way could
// deadlock with OpenAudio, which holds device_mu_ while it waits for mu_.
void Presenter::Run() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        core_.Run(Now());
        wake_ = true;
        cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(device_mu_);
    device_.Play(true);
}

void Presenter::Pause() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        core_.Pause(Now());
        wake_ = true;
        cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(device_mu_);
    device_.Play(false);
}

void Presenter::Stop() {
    const Ticks at = Now();
    {
        std::lock_guard<std::mutex> lock(mu_);
        core_.Stop(at);
    }
    {
        std::lock_guard<std::mutex> lock(device_mu_);
        device_.Play(false);
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Measured after the device has been paused, so the latency includes that call: from 50,000 to
    // 80,000 is 30,000 ticks, or 3 ms.
    core_.figures().stop_latency.push_back(Now() - at);
    wake_ = true;
    cv_.notify_all();
}

void Presenter::Expect(bool video) {
    std::lock_guard<std::mutex> lock(mu_);
    core_.Expect(video);
}

void Presenter::BeginFlush() {
    std::lock_guard<std::mutex> lock(mu_);
    core_.BeginFlush(Now());
    wake_ = true;
    cv_.notify_all();
}

void Presenter::SetVolume(int32_t hundredths_db) {
    volume_.store(hundredths_db);
}

void Presenter::SetWindow(const WindowRect& rect) {
    // Only a session with video has a video window: its pictures are on their way.
    buffer_.Expect(true);
    std::lock_guard<std::mutex> lock(mu_);
    window_rect_ = rect;
    // Loop takes the rectangle and clears the flag together, so of several changes between two
    // passes just the last is placed.
    window_changed_ = true;
    wake_ = true;
    cv_.notify_all();
}

void Presenter::Shutdown() {
    {
        // Closed first: emptying the buffer must not look like an end presented.
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    buffer_.Close();
}

void Presenter::Close() {
    Shutdown();
    // A second Close finds the thread already joined and skips this. The join comes before
    // device_mu_ is taken.
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> lock(device_mu_);
    device_.Close();
}

PresentationFigures Presenter::Figures() const {
    std::lock_guard<std::mutex> lock(mu_);
    return core_.figures();
}

Ticks Presenter::Position() const {
    std::lock_guard<std::mutex> lock(mu_);
    return core_.Position(Now());
}

// The predicate runs with mu_ held, so it must not call Presenter methods that lock it, such as
// Figures or Position.
bool Presenter::WaitFigures(const std::function<bool(const PresentationFigures&)>& pred,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(core_.figures()); });
}

bool Presenter::WaitDrawn(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return drawn_ == core_.figures().frames_presented; });
}

bool Presenter::WaitWindow(const WindowRect& rect, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    // The flag is checked as well because a newer rectangle may still be waiting for Loop.
    return cv_.wait_for(lock, timeout, [&] { return window_placed_ == rect && !window_changed_; });
}

Ticks Presenter::LastDrawnPts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_drawn_pts_;
}

// The window lives on this thread's stack, so it is opened, drawn and destroyed here. Each pass
// decides under mu_, acts without it, then locks again to sleep.
void Presenter::Loop() {
    VideoWindow window;
    bool window_open = false;
    if (options_.window) {
        std::string error;
        window_open = window.Open("mmr-client session " + std::to_string(session_), &error);
        if (!window_open && options_.notice)
            options_.notice("session " + std::to_string(session_) + ": no window: " + error);
    }
    std::unique_lock<std::mutex> lock(mu_);
    uint64_t late_seen = 0;
    while (!closed_) {
        const Ticks now = Now();
        // The same `now` serves Advance and Position, so the logged clock matches the decision.
        PresentationCore::Step step = core_.Advance(now);
        std::vector<std::function<void()>> ends;
        if (step.end_now)
            ends.swap(ends_);
        std::optional<WindowRect> place;
        if (window_changed_) {
            place = window_rect_;
            window_changed_ = false;
        }
        const uint64_t late = core_.figures().frames_late;
        const Ticks position = core_.Position(now);
        const Ticks video_held = buffer_.VideoHeld();
        const Ticks audio_held = buffer_.AudioHeld();
        if (step.show || late != late_seen)
            cv_.notify_all();  // figures waiters
        lock.unlock();

        if (late != late_seen) {
            Log(JsonLine()
                    .Str("rec", "present")
                    .Int("session", session_)
                    .Str("outcome", "late")
                    .Uint("count", late - late_seen)
                    .Int("clock", position));
            late_seen = late;
        }
        if (step.show) {
            Log(JsonLine()
                    .Str("rec", "present")
                    .Int("session", session_)
                    .Str("outcome", "shown")
                    .Int("pts", step.show->pts)
                    .Int("clock", position)
                    .Real("offset_ms", Ms(step.show->pts - position))
                    .Real("video_buffer_ms", Ms(video_held))
                    .Real("audio_buffer_ms", Ms(audio_held)));
        }
        if (window_open) {
            if (place)
                window.Place(*place);
            if (step.show)
                window.Show(*step.show);
            window.Pump();
        }
        // Recorded even when no window is open, so the waits on drawing and placement can still
        // finish.
        if (place || step.show) {
            std::lock_guard<std::mutex> drawn(mu_);
            if (place)
                window_placed_ = *place;
            if (step.show) {
                ++drawn_;
                last_drawn_pts_ = step.show->pts;
            }
            cv_.notify_all();
        }
        // Runs after drawing, so a picture from this pass is on screen before the end is answered,
        // and without mu_, so the callbacks may call back into the presenter.
        for (auto& end : ends) {
            Log(JsonLine().Str("rec", "present").Int("session", session_).Str("outcome", "end"));
            end();
        }

        lock.lock();
        if (!ends.empty())
            cv_.notify_all();  // figures waiters may wait on what the end did
        if (closed_)
            break;
        // Something changed while mu_ was released, so step.wake may be out of date; ask the core
        // again.
        if (wake_) {
            wake_ = false;
            continue;
        }
        const Ticks wait = step.wake - Now();
        // Ticks are 100 ns, so 166,667 of them become 16,666 microseconds.
        if (wait > 0)
            cv_.wait_for(lock, std::chrono::microseconds(wait / 10),
                         [&] { return closed_ || wake_; });
        wake_ = false;
    }
}

}  // namespace mmr::client::present
