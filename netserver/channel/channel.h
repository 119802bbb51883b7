// The command channel to the client ("MMRVDX"): a byte stream that carries the command
// records out and the result messages in. Host: a Unix-domain socket in the session's
// channel directory; Windows: the terminal-services virtual channel; tests: in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "netserver/socket/socket.h"

namespace mmr {

// The outcomes a read can have, as the reader tells them apart.
enum class MmrReadStatus {
    Ok,             // the bytes asked for, or fewer when the stream ended after them
    InvalidHandle,  // the channel has been closed on this side
    Eof,            // the client's end is gone and nothing was read
    Error,          // any other failure; *error holds the system code
};

class MmrChannel {
public:
    virtual ~MmrChannel() = default;
    // Writes a whole record; false with the system error code in *error.
    virtual bool Write(const uint8_t* data, size_t length, int* error) = 0;
    // How long a write may wait for the client to take more bytes before it fails. A
    // transport whose writes cannot stall for long may ignore it.
    virtual void SetWriteStallLimit(uint32_t /*ms*/) {}
    // Reads exactly `length` bytes unless the stream ends first (then *got < length).
    virtual MmrReadStatus Read(uint8_t* data, size_t length, size_t* got, int* error) = 0;
    // Makes a blocked Read return and every later Read and Write fail. Safe from any thread
    // and more than once; the channel's resources go with the object.
    virtual void Close() = 0;
    // Whether an accepted AV data connection comes from this channel's client. false with
    // the reason in *why (for the trace). Safe from any thread while the object lives.
    virtual bool IsClientPeer(const MmrAvPeer& peer, std::string* why) = 0;
};

// Where channels come from: the terminal-services session of this process and the channel
// of that session that carries a given name.
class MmrChannelProvider {
public:
    virtual ~MmrChannelProvider() = default;
    // The session the channel belongs to (Windows: the terminal-services session id; host:
    // the session's channel directory). false when it cannot be found.
    virtual bool CurrentSession(std::string* session) = 0;
    // Opens the named channel of the session; nullptr with a message in *error.
    virtual std::unique_ptr<MmrChannel> Open(const std::string& session, const char* name,
                                             std::string* error) = 0;
};

// The provider of the build: host Unix sockets or the WTS virtual channel.
std::unique_ptr<MmrChannelProvider> MmrCreatePlatformChannelProvider();

// A client that takes none of a record's bytes for this long has stopped reading its
// channel: the write fails instead of holding every command of the process behind it.
constexpr uint32_t kMmrChannelWriteStallMs = 8000;

// Channel name of the client link.
constexpr const char* kMmrChannelName = "MMRVDX";

}  // namespace mmr
