/*
 * Guards a server pointer and session id with one mutex, which is held for the whole of a send.
 * Withdrawing therefore waits for a running command, except on the thread that is sending it.
 */
#include "common/session_link.h"

namespace mmr {

void MmrSessionLink::Attach(MmrNetworkServer* server, int32_t sessionId) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_server = server;
    m_sessionId = sessionId;
}

void MmrSessionLink::Withdraw() {
    if (m_sender.load() == std::this_thread::get_id()) {
        // This thread holds m_lock further up its stack, inside SendLocked.
        m_server = nullptr;
        // Taking the non-recursive mutex again would deadlock here. SendLocked does not read
        // m_server after SendCmd returns, so clearing it midway only stops later sends.
        return;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_server = nullptr;
}

bool MmrSessionLink::IsLinked() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_server != nullptr;
}

int32_t MmrSessionLink::SessionId() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_sessionId;
}

void MmrSessionLink::SendLocked(int32_t commandId, std::span<const uint8_t> payload,
                                uint32_t timeoutMs, int32_t* outcome, int32_t* status) const {
    const MmrCommand command(commandId, m_sessionId, payload);
    MmrResult result;
    const int32_t rc = m_server->SendCmd(&command, &result, timeoutMs);
    result.ReleasePayload();
    if (outcome != nullptr)
        *outcome = rc;
    if (status != nullptr)
        *status = result.status;
}

}  // namespace mmr
