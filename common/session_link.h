// A companion object's view of its filter's client session: the network server and the
// session id, attached when the filter has linked to the client and withdrawn before the
// filter releases the session. A withdrawal waits for a command in flight through the link,
// so no command ever runs on a server that is being released, and none starts after it.
#pragma once

#include <cstdint>
#include <atomic>
#include <mutex>
#include <span>
#include <thread>

#include "netserver/network_server.h"

namespace mmr {

class MmrSessionLink {
public:
    MmrSessionLink() = default;
    MmrSessionLink(MmrNetworkServer* server, int32_t sessionId) { Attach(server, sessionId); }
    MmrSessionLink(const MmrSessionLink&) = delete;
    MmrSessionLink& operator=(const MmrSessionLink&) = delete;

    // Written by the owning filter once it holds a session. A null server withdraws.
    void Attach(MmrNetworkServer* server, int32_t sessionId);
    // Drops the server; returns once no command runs through the link any more. Called from
    // inside a command of this link (an event callback that a broken exchange raises on the
    // sender's thread), it drops the server without waiting for itself.
    void Withdraw();
    bool IsLinked() const;
    int32_t SessionId() const;

    // Sends {commandId, 0, session id, payload length} and the payload with SendCmd and
    // releases the result's payload. false, with nothing sent and *outcome untouched, when
    // there is no server; true otherwise, with SendCmd's outcome in *outcome and the
    // client's status in *status (either may be null).
    bool Send(int32_t commandId, std::span<const uint8_t> payload, uint32_t timeoutMs,
              int32_t* outcome, int32_t* status) const {
        return SendBuilt(
            commandId, [&] { return payload; }, timeoutMs, outcome, status);
    }
    // As Send, with the payload made by `make` (returning something a std::span<const
    // uint8_t> takes) under the link, so that concurrent senders put out their values in the
    // order they were made.
    template <typename MakePayload>
    bool SendBuilt(int32_t commandId, MakePayload make, uint32_t timeoutMs, int32_t* outcome,
                   int32_t* status) const {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_server == nullptr)
            return false;
        const auto payload = make();
        m_sender.store(std::this_thread::get_id());
        SendLocked(commandId, std::span<const uint8_t>(payload), timeoutMs, outcome, status);
        m_sender.store(std::thread::id());
        return true;
    }

private:
    void SendLocked(int32_t commandId, std::span<const uint8_t> payload, uint32_t timeoutMs,
                    int32_t* outcome, int32_t* status) const;

    // Held across each send, so Withdraw waits for it.
    mutable std::mutex m_lock;
    // The thread sending through the link, while it holds m_lock.
    mutable std::atomic<std::thread::id> m_sender{};
    // Guarded by m_lock; also written by a withdrawal on the sending thread itself.
    MmrNetworkServer* m_server = nullptr;
    int32_t m_sessionId = 0;  // guarded by m_lock
};

}  // namespace mmr
