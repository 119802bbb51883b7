// The core's own media sink: logs every decoded frame ("rec":"decoded": time, size, and its
// hash when asked, which costs about 3 ms a 1080p picture), keeps the decode counters and
// the A/V offset it sees. It never blocks.
#pragma once

#include <map>
#include <mutex>

#include "client/client_core.h"
#include "client/media_sink.h"

namespace mmr::client {

class PngSink;

class RecordSink : public MediaSink {
public:
    // With `png`, the picture is saved first and its log line names the file.
    RecordSink(ClientCore& core, int channel, bool hash, PngSink* png = nullptr)
        : core_(core), channel_(channel), hash_(hash), png_(png) {}
    void OnVideo(const VideoFrame& frame) override;
    void OnAudio(const AudioBlock& block) override;
    void OnEndFlush(int32_t session, bool video) override;
    void OnClosed(int32_t session) override;

private:
    // End of the sound decoded last (100-ns units); the A/V offset is measured from it.
    struct AudioClock {
        bool seen = false;
        int64_t end = 0;
    };
    ClientCore& core_;
    const int channel_;
    const bool hash_;
    PngSink* const png_;
    std::mutex mu_;
    std::map<int32_t, AudioClock> audio_;  // guarded by mu_
};

// Writes every n-th picture of a session as PNG into the frames directory.
class PngSink : public MediaSink {
public:
    PngSink(ClientCore& core, std::string dir, uint32_t every)
        : core_(core), dir_(std::move(dir)), every_(every) {}
    void OnVideo(const VideoFrame& frame) override { Save(frame, nullptr); }
    void OnAudio(const AudioBlock&) override {}
    // true when the picture was chosen and written; *path names the file.
    bool Save(const VideoFrame& frame, std::string* path);

private:
    ClientCore& core_;
    const std::string dir_;
    const uint32_t every_;
};

// The PNG file a picture goes to, as PngSink names it and the record log reports it.
std::string PngPath(const std::string& dir, int32_t session, uint64_t index);

}  // namespace mmr::client
