// The client core as an embedder holds it: a Core made through the public header, with a
// transport that keeps every message it writes and the callbacks' output captured.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/api/mmr_client.h"
#include "netserver/records.h"

namespace mmr::client::testing {

// What the core wrote and said, shared with its callbacks.
struct EmbedderSide {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> written;  // guarded by mu
    std::vector<std::string> notices;           // guarded by mu
    std::vector<std::string> log;               // guarded by mu
    std::optional<std::string> closed;          // guarded by mu
    std::function<void()> on_write;             // set before the core starts

    // The n-th message written (from 0) within 5 s.
    std::optional<MmrResultHeader> Message(size_t n);
    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::optional<std::string> WaitNotice(const std::string& part);
    size_t Written();
};

class CaptureTransport : public ChannelTransport {
public:
    explicit CaptureTransport(std::shared_ptr<EmbedderSide> side) : side_(std::move(side)) {}
    bool Write(const uint8_t* data, size_t size) override;

private:
    std::shared_ptr<EmbedderSide> side_;
};

// Events that fill `side`; `extra` runs first in each (tests stop the core from there).
CoreEvents CaptureEvents(const std::shared_ptr<EmbedderSide>& side);

std::unique_ptr<Core> MakeCore(CoreConfig config, const std::shared_ptr<EmbedderSide>& side,
                               CoreEvents events);

// One command record.
std::vector<uint8_t> Command(int32_t id, int32_t session, std::vector<uint8_t> payload = {});

}  // namespace mmr::client::testing
