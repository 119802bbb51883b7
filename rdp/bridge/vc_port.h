// The session's end of the MMRVDX virtual channel as the bridge uses it: open, poll, read,
// write and close. xrdp's libxrdpapi is one side of it; unit tests stand in with a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace mmr::rdp {

class VcPort {
public:
    virtual ~VcPort() = default;
    // Opens the channel; false (with why in *error) while no client has it, e.g. before
    // chansrv has learnt the client's channels.
    virtual bool Open(std::string* error) = 0;
    // A descriptor to poll for reading and writing while open.
    virtual int Fd() const = 0;
    // >0 bytes read, 0 none ready, -1 the channel ended.
    virtual long Read(uint8_t* data, size_t size) = 0;
    // >0 bytes taken, 0 none (full: wait for POLLOUT and try again), -1 the channel ended.
    virtual long Write(const uint8_t* data, size_t size) = 0;
    virtual void Close() = 0;
    // Whether a client is still connected, asked without putting a byte on the stream (the
    // raw channel's keep-alive). true when the port cannot tell.
    virtual bool ClientPresent() { return true; }
};

// libxrdpapi, loaded at run time; nullptr with why in *error when it cannot be loaded.
std::unique_ptr<VcPort> MakeXrdpPort(const std::string& name, std::string* error);

}  // namespace mmr::rdp
