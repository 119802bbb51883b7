// Construction, registration of sessions (proxies) and the channel's life.
#include "netserver/server_impl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "netserver/process_state.h"
#include "platform/os/module_info.h"
#include "platform/os/trace.h"

namespace mmr {

namespace {
// Calls of this thread per slot: a destroy waits for the other threads' calls, not its own
// (a session given up from the callback of its own failing command).
thread_local std::array<int, kMmrSessionSlots> t_ownSlotCalls{};
}  // namespace

MmrNetworkServerImpl::SlotCall::SlotCall(MmrNetworkServerImpl* server, int slot)
    : m_server(server), m_slot(slot) {
    std::lock_guard<std::mutex> lock(m_server->m_callLock);
    ++m_server->m_slotCalls[m_slot];
    ++t_ownSlotCalls[m_slot];
}

MmrNetworkServerImpl::SlotCall::~SlotCall() {
    std::lock_guard<std::mutex> lock(m_server->m_callLock);
    --m_server->m_slotCalls[m_slot];
    --t_ownSlotCalls[m_slot];
    m_server->m_callsEnded.notify_all();
}

MmrNetworkServerImpl::MmrNetworkServerImpl(MmrServerOptions options)
    : m_options(std::move(options)), m_waitScale(m_options.waitScale) {
    if (!m_options.channels)
        m_options.channels = MmrCreatePlatformChannelProvider();
    for (int i = 0; i < kMmrSessionSlots; ++i) {
        m_eventCallback[i].store(nullptr);
        m_sessionActive[i].store(0);
        m_sessionRegistered[i].store(0);
        m_slotSession[i].store(-1);
    }
    g_nextSessionId = 0;
    m_socketsStarted = MmrSocketStartup();
    if (!m_socketsStarted)
        MmrTrace("Error at WSAStartup()\n");
}

MmrNetworkServerImpl::~MmrNetworkServerImpl() {
    ChannelCleanUp();
    for (int slot = 0; slot < kMmrSessionSlots; ++slot)
        DropSlotSocket(slot);
    if (m_socketsStarted)
        MmrSocketCleanup();
}

int MmrNetworkServerImpl::Slot(int32_t sessionId) {
    // Non-negative in practice; the mask keeps a bad id inside the table all the same.
    return static_cast<int>(static_cast<uint32_t>(sessionId) % kMmrSessionSlots);
}

uint32_t MmrNetworkServerImpl::Scaled(uint32_t ms) const {
    const double scale = m_waitScale.load();
    if (ms == kMmrWaitInfinite || scale == 1.0)
        return ms;
    const double scaled = static_cast<double>(ms) * scale;
    return scaled < 1.0 ? 1u : static_cast<uint32_t>(scaled);
}

bool MmrNetworkServerImpl::SessionActive(int32_t sessionId) const {
    return m_sessionActive[Slot(sessionId)].load() == 1;
}

std::shared_ptr<MmrNetworkServerImpl::Generation> MmrNetworkServerImpl::CurrentGeneration() {
    std::lock_guard<std::mutex> lock(m_genLock);
    return m_gen;
}

bool MmrNetworkServerImpl::ChannelOpen() {
    return CurrentGeneration() != nullptr;
}

bool MmrNetworkServerImpl::ReaderRunning() {
    const auto gen = CurrentGeneration();
    return gen && gen->readerRunning.load();
}

MmrSocket MmrNetworkServerImpl::AvSocket(int32_t sessionId) {
    AvSlot& slot = m_avSlots[Slot(sessionId)];
    std::lock_guard<std::mutex> lock(slot.stateLock);
    return slot.socket;
}

int32_t MmrNetworkServerImpl::SetEventCallback(MmrEventCallback callback, int32_t sessionId) {
    m_eventCallback[Slot(sessionId)].store(callback);
    return 0;
}

int32_t MmrNetworkServerImpl::SetInstanceValue(int32_t value) {
    m_instanceValue.store(value);
    return 0;
}

int32_t MmrNetworkServerImpl::OpenChannel() {
    MmrTrace("***************INITIALIZING THE VC****************\n");
    std::string session;
    if (!m_options.channels->CurrentSession(&session)) {
        MmrTrace("Error in getting the Session ID\n");
        return -1;
    }
    // A channel left from a registration that never counted goes first, with its reader.
    CloseChannelAndReader();
    std::string error;
    std::unique_ptr<MmrChannel> channel =
        m_options.channels->Open(session, kMmrChannelName, &error);
    if (!channel) {
        MmrTrace("Error in opening the Virtual Channel\n");
        if (!error.empty())
            MmrTrace("%s\n", error.c_str());
        return -1;
    }
    channel->SetWriteStallLimit(Scaled(kMmrChannelWriteStallMs));
    auto gen = std::make_shared<Generation>();
    gen->channel = std::move(channel);
    gen->readerRunning.store(true);
    try {
        gen->reader = std::thread(&MmrNetworkServerImpl::MmrChannelReaderThread, this, gen);
    } catch (const std::system_error&) {
        MmrTrace("Error in opening thread\n");
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_genLock);
    m_gen = std::move(gen);
    return 0;
}

void MmrNetworkServerImpl::CloseChannelAndReader() {
    std::shared_ptr<Generation> gen;
    {
        std::lock_guard<std::mutex> lock(m_genLock);
        gen = std::move(m_gen);
    }
    if (!gen)
        return;
    // Closing the channel ends the reader's read; closing the mailbox ends every wait.
    gen->closed.store(true);
    gen->channel->Close();
    gen->mailbox.Close();
    if (!gen->reader.joinable())
        return;
    // From the reader's own event callback it cannot be joined: it sees its channel closed
    // as soon as the callback returns and ends without touching the server again.
    if (gen->reader.get_id() == std::this_thread::get_id())
        gen->reader.detach();
    else
        gen->reader.join();
}

void MmrNetworkServerImpl::ChannelCleanUp() {
    MmrTrace("*********CLEAN UP OF VC**********\n");
    CloseChannelAndReader();
    // The port goes with the channel: the next channel of this process (or another player)
    // listens on the configured port again.
    CloseListeningSocket();
    g_instanceMutex.reset();
    m_instanceValue.store(0);
}

int32_t MmrNetworkServerImpl::MmrInitializeProxy(int32_t* sessionId, MmrProxyReply* reply) {
    MmrTrace("[MmrNetworkServerImpl] +MmrInitializeProxy\n");
    os::ProductVersion pv;
    if (!os::GetModuleInfo().ModuleProductVersion(&pv))
        pv = os::ProductVersion{};
    const MmrProxyVersion version = MmrProxyVersion::FromProductVersion(pv.ms, pv.ls);

    // A refused registration leaves its id to be handed out again, once its owner has
    // destroyed it. Until then the id is still that owner's: two live sessions must never
    // share one slot, so the next free one is taken instead.
    for (int tries = 0; tries < kMmrSessionSlots && !SlotFree(g_nextSessionId); ++tries)
        ++g_nextSessionId;
    *sessionId = g_nextSessionId;
    if (!SlotFree(g_nextSessionId)) {
        MmrTrace("[MmrNetworkServerImpl:In while loop of InitializeProxy");
        return -1;
    }
    if (g_proxyCount == 0 && OpenChannel() != 0)
        return -1;
    const int slot = Slot(g_nextSessionId);
    m_slotSession[slot].store(g_nextSessionId);
    m_sessionRegistered[slot].store(1);
    ++g_proxyCount;
    {
        std::lock_guard<std::mutex> lock(m_avSlots[slot].stateLock);
        m_avSlots[slot].connectCancelled = false;
    }
    if (const auto gen = CurrentGeneration())
        gen->mailbox.Revive(g_nextSessionId);

    uint8_t payload[kMmrProxyVersionSize];
    version.Encode(payload);
    const MmrCommand command(INITIALIZE_PROXY, g_nextSessionId, payload);
    m_sessionActive[slot].store(1);

    MmrResult result;
    SendCmd(&command, &result, kMmrCommandWait);
    if (result.commandId != INITIALIZE_PROXY) {
        MmrTrace("ERROR: Response is not valid\n");
        return -1;
    }
    if (result.HasPayload() && reply != nullptr) {
        // A shorter reply leaves the missing bytes 0 rather than reading past it.
        std::memset(reply->bytes, 0, sizeof reply->bytes);
        std::memcpy(reply->bytes, result.payload.data(),
                    std::min(result.payload.size(), sizeof reply->bytes));
    }
    result.ReleasePayload();
    if (result.status != 0) {
        MmrTrace("[MmrNetworkServerImpl: Received a failed result] -MmrInitializeProxy\n");
        return -1;
    }
    // The next id's slot must be free: no live session (with or without a connection, broken
    // or not) and no connection left in it.
    for (int tries = 0; tries < kMmrSessionSlots; ++tries) {
        ++g_nextSessionId;
        if (SlotFree(g_nextSessionId)) {
            MmrTrace("[MmrNetworkServerImpl] -MmrInitializeProxy\n");
            return 0;
        }
        MmrTrace("[MmrNetworkServerImpl:In while loop of InitializeProxy");
    }
    return -1;
}

void MmrNetworkServerImpl::DropSlotSocket(int slot) {
    AvSlot& av = m_avSlots[slot];
    MmrSocket s = kMmrNoSocket;
    {
        std::lock_guard<std::mutex> lock(av.stateLock);
        av.connectCancelled = true;
        s = av.socket;
        av.socket = kMmrNoSocket;
        if (s != kMmrNoSocket)
            MmrSocketShutdown(s);  // a send blocked on a client that stopped reading returns
    }
    if (s == kMmrNoSocket)
        return;
    MmrTrace("[MmrNetworkServerImpl] Clenaing socket\n");
    std::lock_guard<std::mutex> sending(av.sendLock);  // the handle outlives the send using it
    MmrSocketClose(s);
}

bool MmrNetworkServerImpl::SlotFree(int32_t sessionId) {
    return m_sessionRegistered[Slot(sessionId)].load() == 0 && AvSocket(sessionId) == kMmrNoSocket;
}

void MmrNetworkServerImpl::WaitForSlotCalls(int slot) {
    std::unique_lock<std::mutex> lock(m_callLock);
    m_callsEnded.wait(lock, [&] { return m_slotCalls[slot] <= t_ownSlotCalls[slot]; });
}

int32_t MmrNetworkServerImpl::MmrDestroyProxy(int32_t sessionId) {
    MmrTrace("[MmrNetworkServerImpl] +MmrDestroyProxy\n");
    const int slot = Slot(sessionId);
    // An id whose slot another live session holds (a registration that found no free slot)
    // has nothing here to undo; that session must not be touched.
    if (m_sessionRegistered[slot].load() == 1 && m_slotSession[slot].load() != sessionId) {
        MmrTrace("[MmrNetworkServerImpl] session id %d holds no slot\n", sessionId);
        return 0;
    }
    // What the session still waits for on other threads ends first: a command's wait
    // (even one without limit) and a connect. Another session's wait is not touched and
    // does not hold this destroy up.
    const auto gen = CurrentGeneration();
    if (gen)
        gen->mailbox.CancelSession(sessionId);
    int32_t outcome = 0;
    const MmrCommand command(DESTROY_PROXY, sessionId);
    MmrResult result;
    SendCmd(&command, &result, kMmrNoWait);
    if (result.commandId != DESTROY_PROXY) {
        outcome = -1;
        std::printf("Response is not valid\n");
        std::fflush(stdout);
    }
    // The slot's state is taken first: ending the socket below fails a send that is still
    // blocked on it, and that failure must not change what is counted here.
    m_sessionActive[slot].store(0);
    const bool wasRegistered = m_sessionRegistered[slot].exchange(0) == 1;
    DropSlotSocket(slot);
    WaitForSlotCalls(slot);
    // A broken session is counted down all the same: once the broken sessions are
    // destroyed, the next registration opens a fresh channel.
    if (wasRegistered)
        --g_proxyCount;
    if (g_proxyCount > 0) {
        MmrTrace("[MmrNetworkServerImpl] -MmrDestroyProxy\n");
        return 0;
    }
    g_nextSessionId = 0;
    ChannelCleanUp();
    MmrTrace("[MmrNetworkServerImpl] -MmrDestroyProxy\n");
    return outcome;
}

}  // namespace mmr
