/*
 * Reads a ClientStats and renders it twice: SummaryText as lines for people, SummaryLine as one
 * JSON record for the log. Both walk the per-id maps in ascending id order and turn ids into names
 * through the catalog. Nothing here locks or changes the counters, so the caller must pass a
 * struct that no other thread is updating.
 */
#include "client/stats.h"

#include "client/catalog.h"
#include "client/json_log.h"

namespace mmr::client {
namespace {

// Uses find because operator[] would insert a missing key and does not compile on a const map; an
// id never counted reads as 0.
uint64_t Get(const std::map<int32_t, uint64_t>& m, int32_t k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
}

// The naming function is a parameter so that commands and packet types share this loop. An empty
// map gives "{}".
std::string JsonCounts(const std::map<int32_t, uint64_t>& m, const char* (*name)(int32_t)) {
    JsonLine line;
    for (const auto& [k, n] : m)
        line.Uint(name(k), n);
    return line.Text();
}

}  // namespace

uint64_t ClientStats::Commands(int32_t id) const {
    return Get(commands, id);
}
uint64_t ClientStats::Answers(int32_t id) const {
    return Get(answers, id);
}
uint64_t ClientStats::Packets(int32_t type) const {
    return Get(packets, type);
}

// The per-command answer counts are left out here; only SummaryLine carries them. An empty map
// prints as "commands: none", so the line is never blank after its label.
std::string SummaryText(const ClientStats& s) {
    std::string out = "commands:";
    if (s.commands.empty())
        out += " none";
    for (const auto& [id, n] : s.commands)
        out += " " + std::string(CommandNameOrUnknown(id)) + "=" + std::to_string(n);
    out += "\npackets:";
    if (s.packets.empty())
        out += " none";
    for (const auto& [t, n] : s.packets)
        out += " " + std::string(PacketTypeName(t)) + "=" + std::to_string(n);
    out += "\nbytes: channel in " + std::to_string(s.channel_bytes_in) + ", channel out " +
           std::to_string(s.channel_bytes_out) + ", av " + std::to_string(s.av_bytes);
    out += "\nframes: " + std::to_string(s.frames) + " (jpeg decoded " +
           std::to_string(s.jpeg_decoded) + ", jpeg errors " + std::to_string(s.jpeg_errors) +
           ", saved " + std::to_string(s.frames_saved) + ")";
    out += "\ndecoded: video frames " + std::to_string(s.video_frames_decoded) +
           ", audio samples " + std::to_string(s.audio_samples_decoded) + ", errors " +
           std::to_string(s.decode_errors) + ", a/v offset " + std::to_string(s.av_offset) +
           " (largest " + std::to_string(s.av_offset_max) + ")";
    out += "\nsessions: " + std::to_string(s.sessions_seen) +
           ", channels: " + std::to_string(s.channels) +
           ", av connections: " + std::to_string(s.av_connections) +
           ", av refused: " + std::to_string(s.av_refused) +
           ", end-of-stream messages: " + std::to_string(s.end_of_stream_sent) + "\n";
    return out;
}

// The nested counts go through Raw because they are already JSON; Str would quote them into a
// string. The two offsets use Int since a picture earlier than the sound makes av_offset negative.
JsonLine SummaryLine(const ClientStats& s) {
    JsonLine line;
    line.Str("rec", "summary")
        .Raw("commands", JsonCounts(s.commands, CommandNameOrUnknown))
        .Raw("answers", JsonCounts(s.answers, CommandNameOrUnknown))
        .Raw("packets", JsonCounts(s.packets, PacketTypeName))
        .Uint("channel_bytes_in", s.channel_bytes_in)
        .Uint("channel_bytes_out", s.channel_bytes_out)
        .Uint("av_bytes", s.av_bytes)
        .Uint("frames", s.frames)
        .Uint("jpeg_decoded", s.jpeg_decoded)
        .Uint("jpeg_errors", s.jpeg_errors)
        .Uint("frames_saved", s.frames_saved)
        .Uint("video_frames_decoded", s.video_frames_decoded)
        .Uint("audio_samples_decoded", s.audio_samples_decoded)
        .Uint("decode_errors", s.decode_errors)
        .Int("av_offset", s.av_offset)
        .Int("av_offset_max", s.av_offset_max)
        .Uint("sessions", s.sessions_seen)
        .Uint("channels", s.channels)
        .Uint("av_connections", s.av_connections)
        .Uint("av_refused", s.av_refused)
        .Uint("end_of_stream_sent", s.end_of_stream_sent);
    return line;
}

}  // namespace mmr::client
