// The server side of the channel and AV link, just enough for driving the client: writes
// command records, reads results, listens for the client's AV connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/fd_io.h"
#include "netserver/records.h"

namespace mmr::client::testing {

struct Message {
    MmrResultHeader header;
    std::vector<uint8_t> payload;
};

// A bounded wait, long enough for a loaded sanitizer run.
constexpr int kWaitMs = 5000;

class FakeChannel {
public:
    // Connects to the client's endpoint; Valid() is false when that fails.
    explicit FakeChannel(const std::string& endpoint);
    bool Valid() const { return fd_.Valid(); }
    int fd() const { return fd_.Get(); }

    bool SendRaw(std::span<const uint8_t> bytes);
    bool Send(int32_t id, int32_t session, std::span<const uint8_t> payload = {});
    // Next message from the client within timeout_ms, or nullopt (timeout or closed).
    std::optional<Message> Read(int timeout_ms = kWaitMs);
    // Sends and reads the answer.
    std::optional<Message> Exchange(int32_t id, int32_t session,
                                    std::span<const uint8_t> payload = {});
    // true when the client has closed the channel (EOF within timeout_ms).
    bool ClosedByPeer(int timeout_ms = kWaitMs);

private:
    UniqueFd fd_;
};

// A TCP listener on 127.0.0.1 with an ephemeral port.
class FakeAvListener {
public:
    FakeAvListener();
    int32_t port() const { return port_; }
    // The client's connection within timeout_ms (invalid fd when none came).
    UniqueFd Accept(int timeout_ms = kWaitMs);

private:
    UniqueFd fd_;
    int32_t port_ = 0;
};

bool SendAv(int fd, const MmrAvHeader& h, std::span<const uint8_t> payload = {});

std::vector<uint8_t> ConnectSocketPayload(const std::string& address, int32_t port);
std::vector<uint8_t> MediaTypePayload(const GUID& subtype, size_t format_bytes = 18);

}  // namespace mmr::client::testing
