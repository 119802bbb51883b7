// What the client has seen and sent, for tests, the exit summary and waiting on events.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "client/json_log.h"

namespace mmr::client {

struct ClientStats {
    std::map<int32_t, uint64_t> commands;  // received, by command id
    std::map<int32_t, uint64_t> answers;   // results written, by command id
    std::map<int32_t, uint64_t> packets;   // AV packets received, by type
    uint64_t channel_bytes_in = 0;
    uint64_t channel_bytes_out = 0;
    uint64_t av_bytes = 0;      // headers and payloads
    uint64_t frames = 0;        // VIDEO_SAMPLE packets
    uint64_t jpeg_decoded = 0;  // VIDEO_SAMPLE packets of JPEG sessions that decoded
    uint64_t jpeg_errors = 0;   // ... that did not
    uint64_t frames_saved = 0;
    uint64_t video_frames_decoded = 0;   // --decode: pictures out of the decoders
    uint64_t audio_samples_decoded = 0;  // --decode: sound samples (per channel)
    uint64_t decode_errors = 0;          // --decode: samples a decoder refused or could not take
    int64_t av_offset = 0;               // --decode: last picture time minus sound time, 100 ns
    int64_t av_offset_max = 0;           // --decode: largest offset seen, either way
    uint64_t end_of_stream_sent = 0;     // message 16
    uint32_t channels = 0;               // channel connections accepted
    uint32_t channels_open = 0;
    uint32_t av_connections = 0;  // AV sockets connected
    uint32_t av_open = 0;
    uint32_t av_refused = 0;  // CONNECT_SOCKET not followed (address not local, bad port)
    uint32_t sessions_seen = 0;
    int32_t sessions_live = 0;

    uint64_t Commands(int32_t id) const;
    uint64_t Answers(int32_t id) const;
    uint64_t Packets(int32_t type) const;
};

// Human-readable summary, several lines.
std::string SummaryText(const ClientStats& s);
// The same as one JSON log line ("rec":"summary").
JsonLine SummaryLine(const ClientStats& s);

}  // namespace mmr::client
