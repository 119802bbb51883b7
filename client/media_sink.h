// Where decoded media goes: the seam between the client core's decoders and whatever
// presents, records or checks what they give. A sink serves one channel; its calls name the
// session. The core's own sinks log each frame (with its hash when asked) and write chosen
// pictures as PNG; a presentation plays them at the media clock.
#pragma once

#include <cstdint>
#include <functional>

struct AVFrame;  // libavutil

namespace mmr::client {

// One decoded picture.
struct VideoFrame {
    int32_t session = 0;
    uint64_t index = 0;  // pictures of this stream since its format was set, from 0
    bool timed = false;  // the packet carried times
    int64_t pts = 0;     // 100-ns units: the packet's start time, as the decoder carried it
    int32_t width = 0, height = 0;
    // The decoder's picture, valid during the call: av_frame_ref or av_frame_clone keeps it.
    const AVFrame* frame = nullptr;
};

// One decoded block of sound, in the decoder's own sample format and layout (the frame says
// which).
struct AudioBlock {
    int32_t session = 0;
    uint64_t index = 0;  // blocks of this stream since its format was set, from 0
    bool timed = false;
    int64_t pts = 0;      // 100-ns units
    int32_t samples = 0;  // per channel
    int32_t sample_rate = 0;
    int32_t channels = 0;
    const AVFrame* frame = nullptr;  // as VideoFrame::frame
};

// What the server said about a session's playback, as the channel reader sees it.
struct SessionControl {
    enum class Kind {
        kStart,       // INITIALIZE_PROXY: a new session with this id (an old one is gone)
        kRun,         // RUN: value = the stream time origin (100-ns units, the graph's tStart)
        kPause,       // PAUSE
        kStop,        // STOP
        kBeginFlush,  // BEGINFLUSH: drop what is queued; the end flush packets follow on AV
        kVolume,      // SET_VOLUME: value = hundredths of a decibel, -10000 to 0
        kBalance,     // SET_BALANCE: value = -10000 (left) to 10000 (right)
        kWindow,      // VIDEO_WINDOW: rect = left, top, width, height
        kColorKey,    // COLOR_KEY: rect[0..2] = red, green, blue
        kDestroy,     // DESTROY_PROXY: the session has ended
        kFormat,      // VIDEO_FORMAT or AUDIO_FORMAT taken: value = 1 video, 0 audio; that
                      // stream's samples are to come
    };
    Kind kind = Kind::kStart;
    int32_t session = 0;
    int64_t value = 0;
    int32_t rect[4] = {0, 0, 0, 0};
};

// Call once, from any thread, when everything handed over before the end has been presented.
// The session then answers END_OF_STREAM with message 16. Calling it again, or after the
// channel has ended, does nothing.
using EndPresented = std::function<void()>;

// Threads: the media calls (OnVideo, OnAudio, OnEndFlush, OnEnd, OnClosed) come on the
// session's AV thread, in stream order; OnControl comes on the channel's reader thread.
// A media call may block while a presentation buffer is full: the core holds no lock then
// that the channel reader needs, and OnControl (kStart, kBeginFlush, kStop, kDestroy) must
// release such a wait. OnControl itself must not block. No call may throw; the core catches what
// does, ends the channel and says so in a notice.
class MediaSink {
public:
    virtual ~MediaSink() = default;

    virtual void OnVideo(const VideoFrame& frame) = 0;
    virtual void OnAudio(const AudioBlock& block) = 0;
    // AUDIO_END_FLUSH or VIDEO_END_FLUSH: the flushed stream starts again with what follows.
    virtual void OnEndFlush(int32_t session, bool video) { (void)session, (void)video; }
    // END_OF_STREAM: the decoders have given up what they held. Call `presented` when that
    // has been presented; a sink that presents nothing calls it at once (the default).
    virtual void OnEnd(int32_t session, EndPresented presented) {
        (void)session;
        presented();
    }
    // The session's AV connection has ended; nothing more comes for it on that connection.
    virtual void OnClosed(int32_t session) { (void)session; }
    virtual void OnControl(const SessionControl& control) { (void)control; }
};

}  // namespace mmr::client
