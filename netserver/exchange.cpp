// The command exchange: SendCmd writes a record and meets the channel reader through the
// shared result slot and two auto-reset events; the reader hands the client's message 16
// to the session's event callback.
#include <chrono>
#include <new>
#include <optional>

#include "netserver/server_impl.h"
#include "platform/os/trace.h"

namespace mmr {

namespace {
// How often a reader that holds a result looks whether a sender still waits for one.
constexpr uint32_t kHandOverPollMs = 50;
}  // namespace

void MmrNetworkServerImpl::FillFailure(const MmrCommand& command, MmrResult* result) {
    result->Clear();
    result->commandId = command.CommandId();
    result->sessionId = command.SessionId();
    result->status = -1;
}

void MmrNetworkServerImpl::CallEventCallback(int32_t sessionId, const uint8_t* payload,
                                             int32_t length) {
    const MmrEventCallback callback = m_eventCallback[Slot(sessionId)].load();
    if (callback != nullptr)
        callback(CLIENT_END_OF_STREAM, payload, length, sessionId);
}

int32_t MmrNetworkServerImpl::BreakSession(const MmrCommand& command, MmrResult* result,
                                           int32_t outcome) {
    const int32_t sessionId = command.SessionId();
    const MmrCommand destroy(DESTROY_PROXY, sessionId);
    MmrResult ignored;
    SendCmd(&destroy, &ignored, kMmrNoWait);
    FillFailure(command, result);
    // A failed DESTROY_PROXY write has already broken the session and told the filter.
    if (m_sessionActive[Slot(sessionId)].exchange(0) == 1)
        CallEventCallback(sessionId, nullptr, 0);
    return outcome;
}

int32_t MmrNetworkServerImpl::SendCmd(const MmrCommand* command, MmrResult* result,
                                      uint32_t timeoutMs) {
    std::unique_lock<std::recursive_mutex> lock(m_cmdLock);
    const int32_t id = command->CommandId();
    const int32_t sessionId = command->SessionId();
    const int slot = Slot(sessionId);
    MmrTrace("Sending command to client: %d session id:%d\n", id, sessionId);

    if (m_sessionActive[slot].load() != 1) {
        FillFailure(*command, result);
        lock.unlock();
        MmrTrace("Session is INACTIVE: %d\n", sessionId);
        return -1;
    }
    result->Clear();
    if (!hVirtChannel) {
        FillFailure(*command, result);
        lock.unlock();
        MmrTrace("hVirtChannel is NULL: %d\n", sessionId);
        return -1;
    }
    // Published before the write, so that the reader cannot mistake this command's answer
    // for one nobody waits for; restored on every way out (a callback may nest a send),
    // always before m_cmdLock is left.
    struct WaitingFlag {
        std::atomic<bool>& flag;
        bool previous;
        ~WaitingFlag() { flag.store(previous); }
    };
    std::optional<WaitingFlag> waiting;
    if (timeoutMs != kMmrNoWait)
        waiting.emplace(WaitingFlag{m_senderWaiting, m_senderWaiting.exchange(true)});
    int error = 0;
    const auto& bytes = command->Bytes();
    if (!hVirtChannel->Write(bytes.data(), bytes.size(), &error)) {
        MmrTrace("Error in writing to Virtual Channel %d\n", error);
        m_sessionActive[slot].store(0);
        CallEventCallback(sessionId, nullptr, 0);
        return -1;
    }
    if (timeoutMs == kMmrNoWait) {
        result->commandId = id;
        result->status = 0;
        lock.unlock();
        MmrTrace("Command Sent: %d\n", id);
        ghResultCopiedEvent.Set();
        return 0;
    }
    // A finite wait ends at the limit after the write, however many answers to earlier
    // commands come first: a client streaming answers nobody asked for cannot hold the
    // sender (and the lock every other command needs) for ever.
    const bool infinite = timeoutMs == kMmrWaitInfinite;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(timeoutMs));
    for (;;) {
        if (!ghResultCopiedEvent.Set()) {
            MmrTrace("Error signaling ghResultCopiedEvent %d", -1);
            return -1;
        }
        MmrTrace("SendCmd: Waiting for ghResultEvent... %d %d \n",
                 static_cast<int>(reinterpret_cast<intptr_t>(&ghResultEvent)),
                 static_cast<int>(timeoutMs));
        // A wait without limit also ends when the reader has stopped: nothing could
        // deliver its answer any more.
        uint32_t wait = kMmrWaitInfinite;
        if (!infinite) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
        }
        switch (wait == 0 ? MmrEvent::WaitResult::TimedOut : ghResultEvent.Wait(wait, infinite)) {
            case MmrEvent::WaitResult::Signaled:
                break;
            case MmrEvent::WaitResult::TimedOut:
                MmrTrace("SendCmd: TIMEOUT OCCURED...\n");
                return BreakSession(*command, result, kMmrTimedOut);
            case MmrEvent::WaitResult::Failed:
                MmrTrace("SendCmd: OTHER ERROR OCCURED...\n");
                return BreakSession(*command, result, kMmrFailed);
        }
        MmrTrace("SendCmd: Result received...\n");
        {
            std::lock_guard<std::mutex> take(m_resultLock);
            *result = std::move(m_result);
            m_result.Clear();
        }
        if (result->status != 0)
            MmrTrace("SendCmd: RESULT RECEIVED IS FAILED...\n");
        if (result->commandId != id)
            MmrTrace("Received result for command: SCID:%d, RCID:%d\n", id, result->commandId);
        if (result->commandId == id && result->sessionId == sessionId) {
            waiting.reset();  // while still holding the lock: the next sender sets its own
            lock.unlock();
            MmrTrace("Command Sent Successfully: %d session id:%d\n", id, sessionId);
            return 0;
        }
        // The answer to an earlier command (one sent without waiting): drop it, wait again.
        result->Clear();
    }
}

bool MmrNetworkServerImpl::ReadMessagePart(MmrChannel* channel, uint8_t* data, size_t length,
                                           size_t* got, const char* invalidText,
                                           const char* eofText, const char* otherText) {
    int error = 0;
    switch (channel->Read(data, length, got, &error)) {
        case MmrReadStatus::Ok:
            return true;
        case MmrReadStatus::InvalidHandle:
            MmrTrace("%s", invalidText);
            return false;
        case MmrReadStatus::Eof:
            MmrTrace("%s", eofText);
            return false;
        case MmrReadStatus::Error:
            MmrTrace(otherText, error);
            return false;
    }
    return false;
}

int32_t MmrNetworkServerImpl::ReadCmdResultOrEvent(MmrChannel* channel) {
    uint8_t header[kMmrResultHeaderSize] = {};
    size_t got = 0;
    if (!ReadMessagePart(channel, header, sizeof header, &got, "Error: ERROR_INVALID_HANDLE\n",
                         "ReadFile EOF reached\n", "ReadFile ERROR %d\n"))
        return -1;
    if (got < sizeof header) {
        MmrTrace("ERROR: Some invalid data is read %d\n", static_cast<int>(got));
        return -1;
    }
    const MmrResultHeader h = MmrDecodeResultHeader(header);
    MmrTrace("Received Result %d\n", h.commandId);

    std::vector<uint8_t> payload;
    if (h.payloadLength > 0) {
        // The length comes from the peer: never allocate more than a message can need.
        if (h.payloadLength > kMmrMaxPayload) {
            MmrTrace("ERROR: payload length %d is above the limit of %d\n", h.payloadLength,
                     kMmrMaxPayload);
            return -1;
        }
        try {
            payload.resize(static_cast<size_t>(h.payloadLength));
        } catch (const std::bad_alloc&) {
            MmrTrace("ERROR Allocating Memory (ReadCmd)/n");
            return -1;
        }
        if (!ReadMessagePart(channel, payload.data(), payload.size(), &got,
                             "Error inavlid handle\n", "ERROR: ERROR_HANDLE_EOF\n",
                             "OTHER ERROR: %d\n"))
            return -1;
        if (got < payload.size()) {
            MmrTrace("ERROR: short payload read %d of %d\n", static_cast<int>(got),
                     h.payloadLength);
            return -1;
        }
    }
    if (h.commandId < kMmrMinMessageId || h.commandId > kMmrMaxMessageId)
        MmrTrace("Bad Command");
    if (h.commandId == CLIENT_END_OF_STREAM) {
        MmrTrace("ReadCmdResultOrEvent:Received EndOfStream eveent");
        CallEventCallback(h.sessionId, payload.empty() ? nullptr : payload.data(),
                          static_cast<int32_t>(payload.size()));
        return 0;
    }
    // Wait for the hand-over while a sender may want this result. With none in an exchange
    // it answers nothing anyone will wait for (a later command's answer follows its write):
    // it is dropped so that the reader reads on, and a message 16 behind it is not held up
    // until some command happens to be sent.
    for (;;) {
        const MmrEvent::WaitResult handOver = ghResultCopiedEvent.Wait(kHandOverPollMs);
        if (handOver == MmrEvent::WaitResult::Signaled)
            break;
        if (handOver == MmrEvent::WaitResult::Failed) {
            MmrTrace("Error waiting for ghResultCopiedEvent %d", -1);
            return -1;
        }
        if (!m_senderWaiting.load()) {
            MmrTrace("Result %d session id:%d answers no waiting command: dropped\n", h.commandId,
                     h.sessionId);
            return 0;
        }
    }
    {
        std::lock_guard<std::mutex> put(m_resultLock);
        m_result.commandId = h.commandId;
        m_result.reserved = h.reserved;
        m_result.sessionId = h.sessionId;
        m_result.status = h.status;
        m_result.payloadLength = h.payloadLength;
        m_result.payload = std::move(payload);
    }
    if (!ghResultEvent.Set())
        MmrTrace("Error signaling %d", -1);
    return 0;
}

void MmrNetworkServerImpl::MmrChannelReaderThread(MmrNetworkServerImpl* self, MmrChannel* channel) {
    while (self->ReadCmdResultOrEvent(channel) == 0) {
    }
    MmrTrace("VIRTUAL CHANNEL THREAD EXIT: \n");
    self->m_readerRunning.store(false);
    // Ends a sender that waits without limit: no answer can come any more.
    self->ghResultEvent.Abort();
}

}  // namespace mmr
