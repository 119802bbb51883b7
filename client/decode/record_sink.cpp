/*
 * Turns decoded frames into log records and counters, and writes chosen pictures as PNG files.
 * Each timed sound block leaves its end time in audio_ under its session, and the next timed
 * picture is measured against it. The offset therefore follows the order in which the two streams
 * are decoded, not when they are played. mu_ covers only that map and is released before the log
 * and the core are called.
 */
#include "client/decode/record_sink.h"

#include <cstdlib>

#include "client/decode/png_writer.h"
#include "platform/host/media/decoder_open.h"

namespace mmr::client {

std::string PngPath(const std::string& dir, int32_t session, uint64_t index) {
    return dir + "/session" + std::to_string(session) + "-frame" + std::to_string(index) + ".png";
}

void RecordSink::OnVideo(const VideoFrame& f) {
    JsonLine line;
    line.Str("rec", "decoded")
        .Int("chan", channel_)
        .Int("session", f.session)
        .Str("stream", "video")
        .Uint("frame", f.index)
        .Bool("timed", f.timed)
        .Int("pts", f.pts);
    if (hash_)
        line.Hex64("hash", mmr::media::FrameHash(*f.frame, true));
    line.Int("width", f.width).Int("height", f.height);
    // How far the picture is ahead of the sound decoded so far.
    bool measured = false;
    int64_t offset = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = audio_.find(f.session);
        measured = it != audio_.end() && it->second.seen && f.timed;
        // With a picture at 5000000 and sound decoded up to 4800000, the offset is 200000, or 20
        // ms ahead; a negative value means that the picture is behind.
        if (measured)
            offset = f.pts - it->second.end;
    }
    if (measured)
        line.Int("av_offset", offset);
    std::string path;
    if (png_ != nullptr && png_->Save(f, &path))
        line.Str("file", path);
    core_.log().Write(line);
    core_.Update([&](ClientStats& st) {
        ++st.video_frames_decoded;
        if (measured) {
            st.av_offset = offset;
            // The maximum keeps the largest distance in either direction, while av_offset keeps
            // the sign of the latest one.
            st.av_offset_max = std::max<int64_t>(st.av_offset_max, std::llabs(offset));
        }
    });
}

void RecordSink::OnAudio(const AudioBlock& b) {
    JsonLine line;
    line.Str("rec", "decoded")
        .Int("chan", channel_)
        .Int("session", b.session)
        .Str("stream", "audio")
        .Uint("frame", b.index)
        .Bool("timed", b.timed)
        .Int("pts", b.pts);
    if (hash_)
        line.Hex64("hash", mmr::media::FrameHash(*b.frame, false));
    line.Int("samples", b.samples).Int("rate", b.sample_rate);
    // A rate of 0 would divide by zero, so such a block leaves the clock as it was.
    if (b.timed && b.sample_rate > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        // 1024 samples at 48000 Hz add 213333 units. The product is already beyond 32 bits, hence
        // the cast before multiplying.
        audio_[b.session] = {true,
                             b.pts + static_cast<int64_t>(b.samples) * 10000000 / b.sample_rate};
    }
    core_.log().Write(line);
    core_.Update([&](ClientStats& st) { st.audio_samples_decoded += b.samples; });
}

void RecordSink::OnEndFlush(int32_t session, bool video) {
    // Only a flush of the sound makes its clock stale; until the next timed block, pictures are
    // logged without an offset.
    if (video)
        return;
    std::lock_guard<std::mutex> lock(mu_);
    audio_.erase(session);
}

void RecordSink::OnClosed(int32_t session) {
    std::lock_guard<std::mutex> lock(mu_);
    audio_.erase(session);
}

bool PngSink::Save(const VideoFrame& f, std::string* path) {
    // With every_ at 30, pictures 0, 30 and 60 are saved. every_ must not be 0.
    if (f.index % every_ != 0)
        return false;
    std::string error;
    const std::string file = PngPath(dir_, f.session, f.index);
    if (!WritePng(*f.frame, file, &error)) {
        core_.Notice(error);
        return false;
    }
    core_.Update([](ClientStats& st) { ++st.frames_saved; });
    if (path != nullptr)
        *path = file;
    return true;
}

}  // namespace mmr::client
