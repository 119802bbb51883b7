// The command exchange: SendCmd writes a record and, when it waits, meets the channel
// reader in the generation's mailbox, matched by (command id, session id); the reader hands
// the client's message 16 to the session's event callback. No lock is held while a sender
// waits, so one session's unanswered command holds up no other session.
#include <chrono>
#include <new>

#include "netserver/server_impl.h"
#include "platform/os/trace.h"

namespace mmr {

namespace {
// The generation whose reader runs on this thread, if any.
thread_local const void* t_readerOf = nullptr;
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
    const int32_t id = command->CommandId();
    const int32_t sessionId = command->SessionId();
    const int slot = Slot(sessionId);
    SlotCall call(this, slot);
    MmrCommandFigures figures(sessionId, timeoutMs != kMmrNoWait);
    MmrTrace("Sending command to client: %d session id:%d\n", id, sessionId);

    if (m_sessionActive[slot].load() != 1) {
        FillFailure(*command, result);
        MmrTrace("Session is INACTIVE: %d\n", sessionId);
        return -1;
    }
    result->Clear();
    const std::shared_ptr<Generation> gen = CurrentGeneration();
    if (!gen) {
        FillFailure(*command, result);
        MmrTrace("hVirtChannel is NULL: %d\n", sessionId);
        return -1;
    }
    const bool waits = timeoutMs != kMmrNoWait;
    // Only this thread could deliver the answer: refused before anything is written, the
    // session stays as it was.
    if (waits && t_readerOf == gen.get()) {
        FillFailure(*command, result);
        MmrTrace("A command that waits was sent from the channel reader: %d\n", id);
        return -1;
    }
    // Registered before the write, so that the answer cannot come before its waiter.
    MmrResultMailbox::Waiter waiter;
    waiter.commandId = id;
    waiter.sessionId = sessionId;
    if (waits)
        gen->mailbox.Expect(&waiter);
    int error = 0;
    bool written = false;
    {
        const auto& bytes = command->Bytes();
        std::lock_guard<std::mutex> lock(gen->writeLock);
        written = gen->channel->Write(bytes.data(), bytes.size(), &error);
    }
    if (!written) {
        if (waits)
            gen->mailbox.Withdraw(&waiter);
        MmrTrace("Error in writing to Virtual Channel %d\n", error);
        m_sessionActive[slot].store(0);
        CallEventCallback(sessionId, nullptr, 0);
        return -1;
    }
    gen->mailbox.CommandWritten();
    if (!waits) {
        result->commandId = id;
        result->status = 0;
        MmrTrace("Command Sent: %d\n", id);
        return 0;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(timeoutMs));
    MmrTrace("SendCmd: Waiting for ghResultEvent... %d %d \n", 0, static_cast<int>(timeoutMs));
    // A finite wait ends at the limit after the write, however many answers to other
    // commands come first; a wait without limit ends when the reader has stopped, the
    // channel closes or the session is destroyed.
    const bool infinite = timeoutMs == kMmrWaitInfinite;
    switch (gen->mailbox.Wait(&waiter, infinite ? std::nullopt : std::optional(deadline))) {
        case MmrResultMailbox::Outcome::Delivered:
            break;
        case MmrResultMailbox::Outcome::TimedOut:
            MmrTrace("SendCmd: TIMEOUT OCCURED...\n");
            return BreakSession(*command, result, kMmrTimedOut);
        case MmrResultMailbox::Outcome::Cancelled:
            // The session is being destroyed: its destroy does the rest.
            MmrTrace("SendCmd: the session is destroyed: %d\n", sessionId);
            FillFailure(*command, result);
            return kMmrFailed;
        case MmrResultMailbox::Outcome::ReaderEnded:
        case MmrResultMailbox::Outcome::Closed:
            MmrTrace("SendCmd: OTHER ERROR OCCURED...\n");
            return BreakSession(*command, result, kMmrFailed);
    }
    MmrTrace("SendCmd: Result received...\n");
    *result = std::move(waiter.result);
    if (result->status != 0)
        MmrTrace("SendCmd: RESULT RECEIVED IS FAILED...\n");
    MmrTrace("Command Sent Successfully: %d session id:%d\n", id, sessionId);
    return 0;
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

int32_t MmrNetworkServerImpl::ReadCmdResultOrEvent(Generation* gen) {
    MmrChannel* channel = gen->channel.get();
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
        // The server is alive while its channel is open: it closes (and joins this reader,
        // unless it runs here) before it goes.
        if (!gen->closed.load())
            CallEventCallback(h.sessionId, payload.empty() ? nullptr : payload.data(),
                              static_cast<int32_t>(payload.size()));
        return 0;
    }
    if (!gen->mailbox.Deliver(h, std::move(payload)))
        MmrTrace("Result %d session id:%d answers no waiting command: dropped\n", h.commandId,
                 h.sessionId);
    return 0;
}

void MmrNetworkServerImpl::MmrChannelReaderThread(MmrNetworkServerImpl* self,
                                                  std::shared_ptr<Generation> gen) {
    t_readerOf = gen.get();
    // After each message the channel is looked at before the server is touched again: an
    // event callback may have closed it, or deleted the server.
    while (!gen->closed.load() && self->ReadCmdResultOrEvent(gen.get()) == 0) {
    }
    MmrTrace("VIRTUAL CHANNEL THREAD EXIT: \n");
    gen->readerRunning.store(false);
    // No answer can come any more: every wait ends now rather than at its limit.
    gen->mailbox.ReaderEnded();
    // A client that vanished while nothing was being sent would otherwise go unnoticed until
    // each filter's next command: a player with nothing to send would never complete.
    if (!gen->closed.load())
        self->BreakLiveSessions(*gen);
    t_readerOf = nullptr;
}

void MmrNetworkServerImpl::BreakLiveSessions(const Generation& gen) {
    for (int slot = 0; slot < kMmrSessionSlots; ++slot) {
        if (gen.closed.load())
            return;  // a callback closed the channel; the server may be gone
        if (m_sessionActive[slot].exchange(0) == 1) {
            const int32_t sessionId = m_slotSession[slot].load();
            MmrTrace("Channel reader ended: session %d broken\n", sessionId);
            CallEventCallback(sessionId, nullptr, 0);
        }
    }
}

}  // namespace mmr
