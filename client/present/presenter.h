// One session's presentation: the jitter buffer its AV thread fills, a thread that shows
// each frame at the media clock (in a window with --window), the sound device that plays
// the sound and drives the clock, and the answer to END_OF_STREAM once the end has been
// presented.
//
// Threads: OnVideo, OnAudio, OnEndFlush and OnEnd come on the session's AV thread and may
// wait while the buffer is full; the commands (Run, Pause, Stop, BeginFlush, SetVolume,
// SetWindow, Close) come on the channel's reader thread and never wait for the AV thread,
// the presentation thread or the sound device. Locks, outermost first: device_mu_ (SDL
// audio calls), then mu_ (the core), then the buffer's own; SDL's audio callback takes
// mu_, so no SDL audio call is made under mu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "client/json_log.h"
#include "client/present/audio_device.h"
#include "client/present/jitter_buffer.h"
#include "client/present/presentation_core.h"
#include "client/present/video_window.h"

namespace mmr::client::present {

struct PresentOptions {
    Ticks jitter_capacity = kDefaultJitterCapacity;
    EndOfStreamMode end_mode = EndOfStreamMode::kPresented;
    Ticks end_delay = 0;               // kDelayed
    bool window = false;               // show the video in an SDL window
    bool audio_device = false;         // play the sound through SDL (else it passes at the clock)
    const TimeSource* time = nullptr;  // null: the steady clock
    // Each presentation event as a log line (the session is added); null: none.
    std::function<void(const JsonLine&)> log;
    // Operator notices (a window or sound device that cannot open).
    std::function<void(const std::string&)> notice;
};

class Presenter {
public:
    Presenter(int32_t session, PresentOptions options);
    ~Presenter();  // Close()
    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    // AV thread.
    void OnVideo(QueuedFrame frame);
    void OnAudio(PcmBlock block);
    void OnEndFlush(bool video);
    void OnEnd(std::function<void()> presented);

    // Channel thread.
    void Run();
    void Pause();
    void Stop();
    void BeginFlush();
    void SetVolume(int32_t hundredths_db);  // -10000 (silence) to 0
    void Expect(bool video);                // the server announced this stream
    void SetWindow(const WindowRect& rect);
    // Ends presentation without waiting: a waiting push returns, nothing more is shown or
    // answered (an end still owed is not). Idempotent.
    void Shutdown();
    // Shutdown, then joins the thread and closes the device. Not from the presentation
    // thread or SDL's audio thread.
    void Close();

    PresentationFigures Figures() const;
    JitterBuffer& buffer() { return buffer_; }
    Ticks Position() const;
    // With a window: waits (bounded) until every frame shown has been drawn, or until the
    // window has been placed at `rect`.
    bool WaitDrawn(std::chrono::milliseconds timeout) const;
    bool WaitWindow(const WindowRect& rect, std::chrono::milliseconds timeout) const;
    Ticks LastDrawnPts() const;
    // Waits (bounded) until `pred` holds for the figures.
    bool WaitFigures(const std::function<bool(const PresentationFigures&)>& pred,
                     std::chrono::milliseconds timeout) const;

private:
    void Loop();
    void Pull(int16_t* out, size_t frames, Ticks latency);
    void OpenAudio(const PcmBlock& block);
    void Log(JsonLine line) const;
    Ticks Now() const { return time_.Now(); }

    const int32_t session_;
    const PresentOptions options_;
    const TimeSource& time_;
    JitterBuffer buffer_;
    std::atomic<int32_t> volume_{0};

    std::mutex device_mu_;
    AudioDevice device_;          // guarded by device_mu_ (the callback reads only its format)
    bool device_failed_ = false;  // guarded by device_mu_

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    PresentationCore core_;                          // guarded by mu_
    std::vector<std::function<void()>> ends_;        // guarded by mu_: owed message 16s
    WindowRect window_rect_;                         // guarded by mu_
    bool window_changed_ = false;                    // guarded by mu_
    WindowRect window_placed_;                       // guarded by mu_: as the window last was
    uint64_t drawn_ = 0;                             // guarded by mu_: frames drawn
    Ticks last_drawn_pts_ = 0;                       // guarded by mu_
    bool wake_ = false;                              // guarded by mu_
    bool closed_ = false;                            // guarded by mu_
    int32_t device_channels_ = 0, device_rate_ = 0;  // guarded by mu_: for the callback
    std::thread thread_;
};

}  // namespace mmr::client::present
