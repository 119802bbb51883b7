// Where a channel's bytes come from, as the core's channel thread takes them: the bounded
// queue an embedder pushes into (ChunkQueue), or mmr-client's channel socket, read on the
// channel thread itself (SocketInput).
#pragma once

#include <cstdint>
#include <vector>

namespace mmr::client {

class ChannelInput {
public:
    virtual ~ChannelInput() = default;

    enum class Taken { kData, kEnd, kStopped };
    // Waits for the next bytes (kData, into *out), the channel's end (kEnd) or a stop.
    // Called on the channel thread only.
    virtual Taken Take(std::vector<uint8_t>* out) = 0;
    // Ends a Take that waits, from any thread. With `drain`, Take still returns what had
    // come when the stop did (and no more), then kStopped; without, kStopped at once. A
    // stop without drain cuts a drain short.
    virtual void Stop(bool drain) = 0;
};

}  // namespace mmr::client
