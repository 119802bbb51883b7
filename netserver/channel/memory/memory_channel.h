// In-memory command channels for tests: the server end is an MmrChannel, the test plays
// the client through the peer operations of the same pair.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "netserver/channel/channel.h"

namespace mmr {

class MmrMemoryChannelPair {
public:
    MmrMemoryChannelPair();

    // The server's end; one per pair.
    std::unique_ptr<MmrChannel> ServerEnd();

    // Client side. Writes bytes for the server to read; false once either side closed.
    bool PeerWrite(std::span<const uint8_t> bytes);
    // Reads exactly n bytes the server wrote, waiting at most timeoutMs.
    bool PeerRead(uint8_t* out, size_t n, uint32_t timeoutMs);
    // Reads one whole command record (header and payload).
    bool PeerReadCommand(std::vector<uint8_t>* record, uint32_t timeoutMs);
    // The client drops the channel: the server reads what is left, then end of stream.
    void PeerClose();
    // From now on the server's writes fail (the channel write error).
    void FailServerWrites(bool fail);
    // Whether the server has closed its end.
    bool ServerClosed();
    // Number of records the server has written.
    int ServerWrites();

private:
    struct State;
    class ServerChannel;
    std::shared_ptr<State> m_state;
};

// Hands out a new memory pair on each Open and keeps them for the test.
class MmrMemoryChannelProvider : public MmrChannelProvider {
public:
    bool CurrentSession(std::string* session) override;
    std::unique_ptr<MmrChannel> Open(const std::string& session, const char* name,
                                     std::string* error) override;

    // The pair of the most recent Open, or nullptr; waits up to timeoutMs for one.
    std::shared_ptr<MmrMemoryChannelPair> LastPair(uint32_t timeoutMs = 0);
    int OpenCount();

    // Test controls.
    void FailOpen(bool fail);
    void FailSession(bool fail);
    // What the client "has sent" on each channel by the time it opens; with closeAfter the
    // client's end is gone behind those bytes.
    void SetInitialPeerBytes(std::vector<uint8_t> bytes, bool closeAfter);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::shared_ptr<MmrMemoryChannelPair>> m_pairs;  // guarded by m_mutex
    bool m_failOpen = false;                                     // guarded by m_mutex
    bool m_failSession = false;                                  // guarded by m_mutex
    std::vector<uint8_t> m_initialBytes;                         // guarded by m_mutex
    bool m_closeAfterInitial = false;                            // guarded by m_mutex
};

}  // namespace mmr
