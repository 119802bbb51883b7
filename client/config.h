// What the reference client does: how it answers each command and media subtype, the
// replies it gives, where it listens and logs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/com/wintypes.h"

namespace mmr::client {

// How the client answers one command id. The parts combine: a refusal can come late.
struct CommandPolicy {
    bool refuse = false;
    int32_t status = 0;    // the status of a refusal (non-zero)
    int32_t delay_ms = 0;  // the answer goes out this long after the command came
    bool never_answer = false;
    bool drop = false;  // close the channel on receipt, without answering
};

// A VIDEO_FORMAT or AUDIO_FORMAT whose subtype matches is refused with `status`.
struct SubtypeRule {
    GUID subtype{};
    int32_t status = 1;
};

// The client's OPEN_URL reply.
struct OpenUrlReply {
    int32_t width = 640;
    int32_t height = 480;
    uint32_t seeking_caps = 0;
    int64_t duration = 0;  // 100-ns units
};

constexpr int32_t kDefaultRefuseStatus = 1;

struct ClientConfig {
    std::string channel_dir;  // empty: the session's channel directory
    std::string channel_tcp;  // "127.0.0.1:PORT": also listen there (loopback only); empty: no
    std::map<int32_t, CommandPolicy> commands;
    std::vector<SubtypeRule> subtypes;
    int32_t transport = 0;  // fourth word of the INITIALIZE_PROXY reply
    OpenUrlReply open_url;
    bool av_connect = true;     // false: answer CONNECT_SOCKET but never connect
    bool end_of_stream = true;  // false: never send message 16, as a client that hangs
    bool once = false;          // done once the last session has been destroyed
    // Sessions that open a URL play it for open_url.duration of running time, then get
    // message 16.
    bool play_urls = false;
    std::string log_path;     // JSON lines; empty: none
    std::string frames_dir;   // decoded frames are written here (PPM, or PNG with decode)
    uint32_t save_every = 1;  // of the decoded frames of a session, every n-th is written
    // Decode with libavcodec: formats are accepted only when they decode, every sample is
    // decoded (frames saved as PNG), OPEN_URL is answered from the URL itself.
    bool decode = false;
};

}  // namespace mmr::client
