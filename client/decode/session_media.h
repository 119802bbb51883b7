// The decoding side of a channel: for each session, the video and audio decoders chosen by
// the formats the client accepted, fed by the session's AV packets. What they give goes to
// the channel's media sinks (client/media_sink.h): the core's record and PNG sinks, then a
// presentation. Frames before the stream's start are decoded but not handed on.
//
// Threads: formats and controls come on the channel's reader thread, samples on the
// session's AV thread. A format only takes a small lock of its own, never the decoders'
// lock, so a sink that waits on a full presentation buffer never holds up the reader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/client_core.h"
#include "client/decode/stream_decoder.h"
#include "client/media_sink.h"

namespace mmr::client {

class SessionMedia {
public:
    // The sinks get every call in order; a null entry is skipped.
    SessionMedia(ClientCore& core, int channel, std::vector<std::unique_ptr<MediaSink>> sinks);
    // With the sinks the configuration asks for (MakeMediaSinks).
    SessionMedia(ClientCore& core, int channel);
    ~SessionMedia();

    // VIDEO_FORMAT / AUDIO_FORMAT payload: true when the client can decode it (the type its
    // packets carry from now on); false with the cause when it must be refused.
    bool SetFormat(int32_t session, bool video, std::span<const uint8_t> payload,
                   std::string* error);
    // The calls below return false when a sink failed: the session's AV connection then
    // ends, and nothing more of it is decoded.
    // AUDIO_SAMPLE and VIDEO_SAMPLE.
    bool OnSample(int32_t session, const MmrAvHeader& header, std::span<const uint8_t> payload);
    // AUDIO_END_FLUSH / VIDEO_END_FLUSH: what the decoder holds is dropped.
    bool OnEndFlush(int32_t session, bool video);
    // END_OF_STREAM (one for the session): the video decoder, or with no video the sound
    // decoder, gives up what it still holds; `presented` runs once every sink has presented
    // it.
    bool OnEndOfStream(int32_t session, EndPresented presented = {});
    // The session's AV connection has ended: every decoder gives up what it still holds,
    // and the session's decoders are released.
    void OnClosed(int32_t session);
    // A control from the channel (reader thread): handed to the sinks; kStart also drops the
    // decoders of an earlier session with the same id.
    void OnControl(const SessionControl& control);

private:
    struct Stream {
        std::optional<MmrMediaTypeRecord> pending;  // guarded by format_mu: open before next
        std::vector<uint8_t> announced;             // guarded by format_mu: last type taken
        StreamDecoder decoder;                      // guarded by decode_mu
        uint64_t frames = 0;                        // guarded by decode_mu: since the type
    };
    struct Session {
        std::mutex format_mu;
        std::mutex decode_mu;
        Stream video;
        Stream audio;
        bool failed = false;  // guarded by decode_mu: a sink threw
    };
    std::shared_ptr<Session> Get(int32_t session);
    // Under s.decode_mu.
    void Drain(int32_t session, Session& s, bool videoOnly);
    void OnFrame(int32_t session, Session& s, Stream& stream, const DecodedInfo& info,
                 const AVFrame& frame);
    // Runs `call` on every sink; false (and a notice) when one throws.
    template <class F>
    bool EachSink(int32_t session, const char* what, F&& call);

    ClientCore& core_;
    const int channel_;
    const std::vector<std::unique_ptr<MediaSink>> sinks_;
    std::mutex mu_;
    std::map<int32_t, std::shared_ptr<Session>> sessions_;  // guarded by mu_
};

// The sinks a channel's decoding gets from the configuration: the record sink (with the PNG
// sink when frames are saved) and the presentation, if any.
std::vector<std::unique_ptr<MediaSink>> MakeMediaSinks(ClientCore& core, int channel);

}  // namespace mmr::client
