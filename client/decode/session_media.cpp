/*
 * Takes a session's packets through its decoders to the media sinks. SetFormat only leaves a type
 * in pending; the next OnSample takes it and opens the decoder, so decoders are opened on the
 * thread that feeds them. Frames from decoding and from draining both pass through OnFrame, which
 * drops those before the start, numbers the rest and calls the sinks. When a sink throws there,
 * the session's failed flag stops further decoding. Sessions are held by shared_ptr, so a call
 * that is still running keeps its session alive after the map has dropped it.
 */
#include "client/decode/session_media.h"

#include <atomic>
#include <exception>

#include "client/decode/record_sink.h"

namespace mmr::client {
namespace {

// The record sink owns the PNG sink it saves through.
class RecordAndPng : public MediaSink {
public:
    RecordAndPng(ClientCore& core, int channel)
        : png_(core.config().frames_dir.empty()
                   ? nullptr
                   : std::make_unique<PngSink>(core, core.config().frames_dir,
                                               core.config().save_every)),
          record_(core, channel, core.config().hash_frames, png_.get()) {}
    // OnEnd and OnControl are not overridden here or in RecordSink, so MediaSink's own versions
    // answer them.
    void OnVideo(const VideoFrame& f) override { record_.OnVideo(f); }
    void OnAudio(const AudioBlock& b) override { record_.OnAudio(b); }
    void OnEndFlush(int32_t session, bool video) override { record_.OnEndFlush(session, video); }
    void OnClosed(int32_t session) override { record_.OnClosed(session); }

private:
    // Must stay declared before record_, which is given its raw pointer: members are built in this
    // order and destroyed in reverse.
    std::unique_ptr<PngSink> png_;
    RecordSink record_;
};

}  // namespace

std::vector<std::unique_ptr<MediaSink>> MakeMediaSinks(ClientCore& core, int channel) {
    std::vector<std::unique_ptr<MediaSink>> sinks;
    sinks.push_back(std::make_unique<RecordAndPng>(core, channel));
    if (core.config().presentation)
        sinks.push_back(core.config().presentation(channel));
    return sinks;
}

SessionMedia::SessionMedia(ClientCore& core, int channel,
                           std::vector<std::unique_ptr<MediaSink>> sinks)
    : core_(core), channel_(channel), sinks_(std::move(sinks)) {}

SessionMedia::SessionMedia(ClientCore& core, int channel)
    : SessionMedia(core, channel, MakeMediaSinks(core, channel)) {}

SessionMedia::~SessionMedia() = default;

// Stops at the first sink that throws, so the sinks after it do not get this call. Callers that
// hold decode_mu store the result in the session's failed flag.
template <class F>
bool SessionMedia::EachSink(int32_t session, const char* what, F&& call) {
    for (const auto& sink : sinks_) {
        if (!sink)
            continue;
        try {
            call(*sink);
        } catch (const std::exception& e) {
            core_.Notice("session " + std::to_string(session) + ": a media sink failed in " + what +
                         ": " + e.what() + "; the session's AV connection ends");
            return false;
        } catch (...) {
            core_.Notice("session " + std::to_string(session) + ": a media sink failed in " + what +
                         "; the session's AV connection ends");
            return false;
        }
    }
    return true;
}

// An unknown id gets a fresh session with no decoder open. mu_ is held only for the lookup;
// callers lock the session's own mutexes afterwards, so one busy session does not block the
// others.
std::shared_ptr<SessionMedia::Session> SessionMedia::Get(int32_t session) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& s = sessions_[session];
    if (!s)
        s = std::make_shared<Session>();
    return s;
}

bool SessionMedia::SetFormat(int32_t session, bool video, std::span<const uint8_t> payload,
                             std::string* error) {
    MmrMediaTypeRecord type;
    // Both checks come before the session is touched, so a refused type leaves the current format
    // and decoder in place.
    if (!MmrMediaTypeRecord::Decode(payload, &type)) {
        *error = "the media-type record does not hold its format block";
        return false;
    }
    if (!CanDecode(type, error))
        return false;
    std::shared_ptr<Session> s = Get(session);
    {
        std::lock_guard<std::mutex> lock(s->format_mu);
        Stream& stream = video ? s->video : s->audio;
        // The same type again (the renderer offers each type it is asked about) keeps the
        // decoder and what it holds: its samples may already be arriving.
        std::vector<uint8_t> encoded = type.Encode();
        // If two different types arrive before a sample, the second replaces the first in pending
        // and the first is never opened.
        if (encoded != stream.announced) {
            stream.announced = std::move(encoded);
            stream.pending = std::move(type);
        }
    }
    SessionControl taken;
    taken.kind = SessionControl::Kind::kFormat;
    taken.session = session;
    taken.value = video ? 1 : 0;
    // Sent for a repeated type as well, and with no session lock held, so a sink can get it while
    // the AV thread is inside OnVideo or OnAudio.
    EachSink(session, "OnControl", [&](MediaSink& sink) { sink.OnControl(taken); });
    return true;
}

bool SessionMedia::OnSample(int32_t session, const MmrAvHeader& header,
                            std::span<const uint8_t> payload) {
    std::shared_ptr<Session> s = Get(session);
    // Held through decoding and the sink calls, so a session's frames reach the sinks one at a
    // time.
    std::lock_guard<std::mutex> lock(s->decode_mu);
    if (s->failed)
        return false;
    // Whatever is not VIDEO_SAMPLE is taken as sound, so the caller must pass only the two sample
    // types.
    const bool video = header.packetType == VIDEO_SAMPLE;
    Stream& stream = video ? s->video : s->audio;
    std::optional<MmrMediaTypeRecord> type;
    {
        std::lock_guard<std::mutex> format(s->format_mu);
        // The swap empties pending, so a type is opened once. format_mu is released before the
        // decoder opens, which keeps SetFormat from waiting on it.
        type.swap(stream.pending);
    }
    std::string error;
    if (type) {
        stream.frames = 0;
        if (!stream.decoder.Open(*type, &error))
            core_.Notice("session " + std::to_string(session) + ": " + error);
    }
    // Without a usable format the sample is counted as an error and skipped; returning true keeps
    // the connection going, and a later format can still open the decoder.
    if (!stream.decoder.IsOpen()) {
        core_.Update([](ClientStats& st) { ++st.decode_errors; });
        return true;
    }
    auto sink = [&](const DecodedInfo& info, const AVFrame& frame) {
        OnFrame(session, *s, stream, info, frame);
    };
    // A packet that fails to decode is logged and counted but does not end the connection.
    if (!stream.decoder.Decode(header, payload, sink, &error)) {
        core_.log().Write(JsonLine()
                              .Str("rec", "decode_error")
                              .Int("chan", channel_)
                              .Int("session", session)
                              .Str("stream", video ? "video" : "audio")
                              .Int("start", header.startTime)
                              .Str("cause", error));
        core_.Update([](ClientStats& st) { ++st.decode_errors; });
    }
    // Read again because OnFrame may have set it during Decode.
    return !s->failed;
}

bool SessionMedia::OnEndFlush(int32_t session, bool video) {
    std::shared_ptr<Session> s = Get(session);
    std::lock_guard<std::mutex> lock(s->decode_mu);
    if (s->failed)
        return false;
    (video ? s->video : s->audio).decoder.Flush();
    s->failed =
        !EachSink(session, "OnEndFlush", [&](MediaSink& sink) { sink.OnEndFlush(session, video); });
    return !s->failed;
}

bool SessionMedia::OnEndOfStream(int32_t session, EndPresented presented) {
    std::shared_ptr<Session> s = Get(session);
    std::lock_guard<std::mutex> lock(s->decode_mu);
    if (s->failed)
        return false;
    // With video, its end stands for the session's while sound may still be on its way:
    // the sound decoder keeps its state until the connection closes.
    bool video = s->video.decoder.IsOpen();
    {
        std::lock_guard<std::mutex> format(s->format_mu);
        // A video type that no sample has followed yet counts too, since its decoder opens only in
        // OnSample.
        video = video || s->video.pending.has_value();
    }
    Drain(session, *s, video);
    if (s->failed)
        return false;
    // Message 16 once every sink has presented the end.
    size_t count = 0;
    // Null entries are left out because EachSink skips them; counted, they would keep the total
    // from reaching 0.
    for (const auto& sink : sinks_)
        count += sink ? 1 : 0;
    // The counter and the callback are shared because a sink may report the end after this method
    // has returned, possibly on another thread.
    auto left = std::make_shared<std::atomic<size_t>>(count);
    auto done = std::make_shared<EndPresented>(std::move(presented));
    if (!*done)
        *done = [] {};
    // With no sinks, nothing below would run the callback.
    if (count == 0)
        (*done)();
    s->failed = !EachSink(session, "OnEnd", [&](MediaSink& sink) {
        // One flag for each sink makes a repeated report harmless. With two sinks, the first takes
        // left from 2 to 1 and its second report is ignored; the other sink's fetch_sub then
        // returns 1, the value before the subtraction, and runs the callback. A sink that throws
        // without reporting leaves the count above 0, so the callback does not run.
        auto once = std::make_shared<std::atomic<bool>>(false);
        sink.OnEnd(session, [left, done, once] {
            if (!once->exchange(true) && left->fetch_sub(1) == 1)
                (*done)();
        });
    });
    return !s->failed;
}

void SessionMedia::OnClosed(int32_t session) {
    std::shared_ptr<Session> s;
    {
        // The session's decoders go with its connection.
        std::lock_guard<std::mutex> lock(mu_);
        auto it = sessions_.find(session);
        // A session that was never used, or that a kStart has already dropped, ends here without
        // the sinks hearing OnClosed.
        if (it == sessions_.end())
            return;
        s = it->second;
        sessions_.erase(it);
    }
    // Taken after mu_ is released, so waiting for a running decode does not hold up other
    // sessions. The guard is declared after s and so unlocks before the last reference can destroy
    // the mutex.
    std::lock_guard<std::mutex> lock(s->decode_mu);
    // After a sink failure nothing more is drained, but the sinks still get OnClosed to let go of
    // the session.
    if (!s->failed)
        Drain(session, *s, false);
    EachSink(session, "OnClosed", [&](MediaSink& sink) { sink.OnClosed(session); });
}

void SessionMedia::OnControl(const SessionControl& control) {
    if (control.kind == SessionControl::Kind::kStart) {
        // A new session with this id: nothing of an earlier one carries over. Its AV
        // connection, if any, is ended by the channel, which holds the last reference.
        std::lock_guard<std::mutex> lock(mu_);
        // Only the map entry goes; a call already running finishes on the old session, and the
        // next one gets a new one.
        sessions_.erase(control.session);
    }
    EachSink(control.session, "OnControl", [&](MediaSink& sink) { sink.OnControl(control); });
}

void SessionMedia::Drain(int32_t session, Session& session_state, bool videoOnly) {
    Session* s = &session_state;
    // Video is drained before sound. Frames given up after a sink has failed are dropped in
    // OnFrame.
    for (Stream* stream : {&s->video, &s->audio}) {
        if (videoOnly && stream == &s->audio)
            continue;
        stream->decoder.Drain([&](const DecodedInfo& info, const AVFrame& frame) {
            OnFrame(session, *s, *stream, info, frame);
        });
    }
}

// A timed picture is dropped when it starts before 0, a sound block only when it also ends by 0.
// At 48000 Hz, 1024 samples last 213333 units: a block at -213333 ends at 0 and is dropped, one at
// -100000 ends at 113333 and is passed on whole, with its negative pts. Untimed frames are passed
// on.
void SessionMedia::OnFrame(int32_t session, Session& s, Stream& stream, const DecodedInfo& info,
                           const AVFrame& frame) {
    if (s.failed)
        return;
    // Before the stream's start (a codec's priming, the preroll after a seek): decoded for
    // what follows, never shown or played.
    if (info.timed &&
        (info.video
             ? info.pts < 0
             : info.sampleRate > 0 &&
                   info.pts + static_cast<int64_t>(info.samples) * 10000000 / info.sampleRate <= 0))
        return;
    // Counted after the check above, so dropped frames leave no gap and the first one handed on is
    // 0.
    const uint64_t index = stream.frames++;
    if (info.video) {
        VideoFrame f;
        f.session = session;
        f.index = index;
        f.timed = info.timed;
        f.pts = info.pts;
        f.width = info.width;
        f.height = info.height;
        // Lent for the length of the call; a sink that needs the picture later must take its own
        // reference.
        f.frame = &frame;
        s.failed = !EachSink(session, "OnVideo", [&](MediaSink& sink) { sink.OnVideo(f); });
    } else {
        AudioBlock b;
        b.session = session;
        b.index = index;
        b.timed = info.timed;
        b.pts = info.pts;
        b.samples = info.samples;
        b.sample_rate = info.sampleRate;
        b.channels = frame.ch_layout.nb_channels;
        b.frame = &frame;
        s.failed = !EachSink(session, "OnAudio", [&](MediaSink& sink) { sink.OnAudio(b); });
    }
}

}  // namespace mmr::client
