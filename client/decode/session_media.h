// The decoding side of a channel connection: for each session, the video and audio decoders
// chosen by the formats the client accepted, fed by the session's AV packets. It logs every
// decoded frame (time, hash, size) and the A/V offset it sees, keeps the counters, and
// writes chosen frames as PNG. Formats arrive on the channel's reader thread, samples on the
// session's AV link thread; each session's decoders sit under a lock of their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "client/client_core.h"
#include "client/decode/stream_decoder.h"

namespace mmr::client {

class SessionMedia {
public:
    SessionMedia(ClientCore& core, int channel) : core_(core), channel_(channel) {}

    // VIDEO_FORMAT / AUDIO_FORMAT payload: true when the client can decode it (the type its
    // packets carry from now on); false with the cause when it must be refused.
    bool SetFormat(int32_t session, bool video, std::span<const uint8_t> payload,
                   std::string* error);
    // AUDIO_SAMPLE and VIDEO_SAMPLE.
    void OnSample(int32_t session, const MmrAvHeader& header, std::span<const uint8_t> payload);
    // AUDIO_END_FLUSH / VIDEO_END_FLUSH: what the decoder holds is dropped.
    void OnEndFlush(int32_t session, bool video);
    // END_OF_STREAM (one for the session): the video decoder, or with no video the sound
    // decoder, gives up what it still holds.
    void OnEndOfStream(int32_t session);
    // The session's AV connection has ended: every decoder gives up what it still holds,
    // and the session's decoders are released.
    void OnClosed(int32_t session);

private:
    struct Stream {
        MmrMediaTypeRecord type;
        bool pending = false;  // a new type to open before the next sample
        StreamDecoder decoder;
        uint64_t frames = 0;  // decoded since the type was set
    };
    struct Session {
        std::mutex mu;
        Stream video;  // guarded by mu
        Stream audio;  // guarded by mu
        // End of the sound decoded last (100-ns units); the A/V offset is measured from it.
        bool audioSeen = false;  // guarded by mu
        int64_t audioEnd = 0;    // guarded by mu
    };
    std::shared_ptr<Session> Get(int32_t session);
    // Under s.mu.
    void Drain(int32_t session, Session& s, bool videoOnly);
    void OnFrame(int32_t session, Session& s, Stream& stream, const DecodedInfo& info,
                 const AVFrame& frame);

    ClientCore& core_;
    const int channel_;
    std::mutex mu_;
    std::map<int32_t, std::shared_ptr<Session>> sessions_;  // guarded by mu_
};

}  // namespace mmr::client
