// Where the client core's output goes: the channel back to the server. One call writes one
// whole message (a result or message 16). mmr-client writes to its socket
// (client/socket_transport.h); an RDP add-in hands each message to its virtual channel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mmr::client {

class ChannelTransport {
public:
    virtual ~ChannelTransport() = default;

    // Writes one message of `size` bytes, whole. Called only on the core's writer thread,
    // one message at a time and in order. The bytes belong to the caller and are valid only
    // during the call: a transport that writes later copies them. It may block, but must
    // return once Cancel() has been called. false when the message could not go (the
    // channel is going away): the core logs it and goes on; the channel ends when its input
    // does (PushClosed) or the core stops.
    virtual bool Write(const uint8_t* data, size_t size) = 0;

    // Ends a Write that blocks and makes every later one fail. Called by the core (from any
    // of its threads, possibly while Write runs) when the channel ends or the core stops.
    virtual void Cancel() {}
};

}  // namespace mmr::client
