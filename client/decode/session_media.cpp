/*
 * Decodes the samples of each session, logs every frame it keeps and measures how far pictures run
 * ahead of sound. SetFormat only records a type; the next OnSample opens the decoder, and decoded
 * frames come back through OnFrame, as do those drained at the end of a stream or connection. mu_
 * guards the session map, while each session's own mutex guards its decoders and sound clock.
 */
#include "client/decode/session_media.h"

#include <cstdlib>

#include "client/decode/png_writer.h"

namespace mmr::client {

// Creates the session on first use, so a call that comes after OnClosed starts an empty one. mu_
// is released on return, before the caller locks the session; the shared_ptr keeps it alive if
// OnClosed erases it meanwhile.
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
    if (!MmrMediaTypeRecord::Decode(payload, &type)) {
        *error = "the media-type record does not hold its format block";
        return false;
    }
    // Tested before the session is looked up, so a refused type changes nothing and a decoder
    // already running goes on.
    if (!CanDecode(type, error))
        return false;
    std::shared_ptr<Session> s = Get(session);
    std::lock_guard<std::mutex> lock(s->mu);
    Stream& stream = video ? s->video : s->audio;
    // The same type again (the renderer offers each type it is asked about) keeps the
    // decoder and what it holds: its samples may already be arriving.
    if (stream.decoder.IsOpen() || stream.pending) {
        if (stream.type.Encode() == type.Encode())
            return true;
    }
    stream.type = std::move(type);
    stream.pending = true;
    return true;
}

void SessionMedia::OnSample(int32_t session, const MmrAvHeader& header,
                            std::span<const uint8_t> payload) {
    std::shared_ptr<Session> s = Get(session);
    std::lock_guard<std::mutex> lock(s->mu);
    const bool video = header.packetType == VIDEO_SAMPLE;
    Stream& stream = video ? s->video : s->audio;
    std::string error;
    if (stream.pending) {
        // Cleared before Open, so a type that will not open is reported once. Samples that then
        // find the decoder closed are only counted as errors, until SetFormat marks a type pending
        // again; even the same type is then retried.
        stream.pending = false;
        stream.frames = 0;
        if (!stream.decoder.Open(stream.type, &error))
            core_.Notice("session " + std::to_string(session) + ": " + error);
    }
    if (!stream.decoder.IsOpen()) {
        core_.Update([](ClientStats& st) { ++st.decode_errors; });
        return;
    }
    // Runs inside Decode with s->mu held, so OnFrame must not lock the session again.
    auto sink = [&](const DecodedInfo& info, const AVFrame& frame) {
        OnFrame(session, *s, stream, info, frame);
    };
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
}

void SessionMedia::OnEndFlush(int32_t session, bool video) {
    std::shared_ptr<Session> s = Get(session);
    std::lock_guard<std::mutex> lock(s->mu);
    (video ? s->video : s->audio).decoder.Flush();
    // The end of the sound before the flush says nothing about pictures after it, so offsets pause
    // until new sound is decoded.
    if (!video)
        s->audioSeen = false;
}

void SessionMedia::OnEndOfStream(int32_t session) {
    std::shared_ptr<Session> s = Get(session);
    std::lock_guard<std::mutex> lock(s->mu);
    // With video, its end stands for the session's while sound may still be on its way:
    // the sound decoder keeps its state until the connection closes.
    const bool video = s->video.decoder.IsOpen() || s->video.pending;
    Drain(session, *s, video);
}

void SessionMedia::OnClosed(int32_t session) {
    std::shared_ptr<Session> s;
    {
        // The session's decoders go with its connection.
        std::lock_guard<std::mutex> lock(mu_);
        auto it = sessions_.find(session);
        if (it == sessions_.end())
            return;
        s = it->second;
        sessions_.erase(it);
    }
    // mu_ is free by now, so draining does not block other sessions. A sample still being decoded
    // holds s->mu and is waited for.
    std::lock_guard<std::mutex> lock(s->mu);
    Drain(session, *s, false);
}

// The caller holds the session's mutex. Video goes first, so the last pictures are measured
// against the sound decoded before the drain.
void SessionMedia::Drain(int32_t session, Session& session_state, bool videoOnly) {
    Session* s = &session_state;
    for (Stream* stream : {&s->video, &s->audio}) {
        if (videoOnly && stream == &s->audio)
            continue;
        stream->decoder.Drain([&](const DecodedInfo& info, const AVFrame& frame) {
            OnFrame(session, *s, *stream, info, frame);
        });
    }
}

// Times are in 100-ns units. 1024 samples at 48000 Hz last 213333, so a sound block at pts -213333
// ends at 0 and is dropped, while one at -100000 reaches past 0 and is kept whole. A picture is
// dropped when its pts is below 0. Untimed frames are kept.
void SessionMedia::OnFrame(int32_t session, Session& s, Stream& stream, const DecodedInfo& info,
                           const AVFrame& frame) {
    // Before the stream's start (a codec's priming, the preroll after a seek): decoded for
    // what follows, never shown or played.
    if (info.timed &&
        (info.video
             ? info.pts < 0
             : info.sampleRate > 0 &&
                   info.pts + static_cast<int64_t>(info.samples) * 10000000 / info.sampleRate <= 0))
        return;
    // Frames dropped above take no number, so the first one kept after a format is opened is 0.
    const uint64_t index = stream.frames++;
    JsonLine line;
    line.Str("rec", "decoded")
        .Int("chan", channel_)
        .Int("session", session)
        .Str("stream", info.video ? "video" : "audio")
        .Uint("frame", index)
        .Bool("timed", info.timed)
        .Int("pts", info.pts)
        .Hex64("hash", info.hash);
    if (!info.video) {
        line.Int("samples", info.samples).Int("rate", info.sampleRate);
        if (info.timed && info.sampleRate > 0) {
            s.audioSeen = true;
            // Widened before multiplying, as 1024 * 10000000 already exceeds 32 bits.
            s.audioEnd = info.pts + static_cast<int64_t>(info.samples) * 10000000 / info.sampleRate;
        }
        core_.log().Write(line);
        core_.Update([&](ClientStats& st) { st.audio_samples_decoded += info.samples; });
        return;
    }
    line.Int("width", info.width).Int("height", info.height);
    // How far the picture is ahead of the sound decoded so far.
    const bool measured = s.audioSeen && info.timed;
    // Positive when the picture is ahead: pts 10400000 with sound decoded up to 10000000 gives
    // 400000, or 40 ms.
    const int64_t offset = measured ? info.pts - s.audioEnd : 0;
    if (measured)
        line.Int("av_offset", offset);
    const ClientConfig& config = core_.config();
    bool saved = false;
    // With save_every 3, frames 0, 3 and 6 are written. It must not be 0 when frames_dir is set,
    // since it is the divisor.
    if (!config.frames_dir.empty() && index % config.save_every == 0) {
        const std::string path = config.frames_dir + "/session" + std::to_string(session) +
                                 "-frame" + std::to_string(index) + ".png";
        std::string error;
        saved = WritePng(frame, path, &error);
        if (saved)
            line.Str("file", path);
        else
            core_.Notice(error);
    }
    // Logged before the counters change, so a waiter woken by them finds the record already handed
    // to the log.
    core_.log().Write(line);
    core_.Update([&](ClientStats& st) {
        ++st.video_frames_decoded;
        if (saved)
            ++st.frames_saved;
        if (measured) {
            st.av_offset = offset;
            // Keeps the largest distance in either direction, whereas av_offset keeps the sign of
            // the latest one.
            st.av_offset_max = std::max<int64_t>(st.av_offset_max, std::llabs(offset));
        }
    });
}

}  // namespace mmr::client
