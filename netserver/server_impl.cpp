// Construction, registration of sessions (proxies) and the channel's life.
#include "netserver/server_impl.h"

#include <cstdio>
#include <cstring>

#include "netserver/process_state.h"
#include "platform/os/module_info.h"
#include "platform/os/trace.h"

namespace mmr {

MmrNetworkServerImpl::MmrNetworkServerImpl(MmrServerOptions options)
    : m_options(std::move(options)), m_waitScale(m_options.waitScale) {
    if (!m_options.channels)
        m_options.channels = MmrCreatePlatformChannelProvider();
    for (int i = 0; i < kMmrSessionSlots; ++i) {
        m_avSocket[i].store(kMmrNoSocket);
        m_eventCallback[i].store(nullptr);
        m_sessionActive[i].store(0);
    }
    g_nextSessionId = 0;
    m_socketsStarted = MmrSocketStartup();
    if (!m_socketsStarted)
        MmrTrace("Error at WSAStartup()\n");
}

MmrNetworkServerImpl::~MmrNetworkServerImpl() {
    // The accept threads use the listening socket: end them before it is closed.
    StopAcceptWorkers(false, 0);
    {
        std::lock_guard<std::mutex> lock(m_connectLock);
        if (m_servSocket != kMmrNoSocket) {
            MmrSocketClose(m_servSocket);
            m_servSocket = kMmrNoSocket;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_avLock);
        for (auto& s : m_avSocket) {
            const MmrSocket old = s.exchange(kMmrNoSocket);
            if (old != kMmrNoSocket)
                MmrSocketClose(old);
        }
    }
    ChannelCleanUp();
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

bool MmrNetworkServerImpl::ChannelOpen() {
    std::lock_guard<std::recursive_mutex> lock(m_cmdLock);
    return hVirtChannel != nullptr;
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
    if (ChannelOpen() || m_readerThread.joinable())
        CloseChannelAndReader();
    // Still joinable: this is that reader, registering anew from an event callback. It
    // ends by itself on its closed channel, which stays retired until a later close.
    if (m_readerThread.joinable())
        m_readerThread.detach();
    ghResultEvent.Reset();
    ghResultCopiedEvent.Reset();
    ghSocketAcceptEvent.Reset();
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
    MmrChannel* readerChannel = channel.get();
    {
        std::lock_guard<std::recursive_mutex> lock(m_cmdLock);
        hVirtChannel = std::move(channel);
    }
    m_readerRunning.store(true);
    try {
        m_readerThread =
            std::thread(&MmrNetworkServerImpl::MmrChannelReaderThread, this, readerChannel);
    } catch (const std::system_error&) {
        m_readerRunning.store(false);
        MmrTrace("Error in opening thread\n");
        return -1;
    }
    return 0;
}

void MmrNetworkServerImpl::CloseChannelAndReader() {
    // Closing the channel ends the reader's pending read; closing the events ends a
    // reader that holds a result and waits for the hand-over, and any waiting sender.
    MmrChannel* channel = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(m_cmdLock);
        channel = hVirtChannel.get();
    }
    if (channel != nullptr)
        channel->Close();
    ghResultEvent.Close();
    ghResultCopiedEvent.Close();
    ghSocketAcceptEvent.Close();
    // From the reader's own event callback the reader cannot be joined: it reads on from
    // its closed channel, fails and ends; the channel is kept until it has been joined.
    const bool onReader =
        m_readerThread.joinable() && m_readerThread.get_id() == std::this_thread::get_id();
    if (m_readerThread.joinable() && !onReader)
        m_readerThread.join();
    std::lock_guard<std::recursive_mutex> lock(m_cmdLock);
    if (!onReader)
        m_retiredChannel.reset();
    else if (hVirtChannel)
        m_retiredChannel = std::move(hVirtChannel);
    hVirtChannel.reset();
    std::lock_guard<std::mutex> slot(m_resultLock);
    m_result.Clear();
}

void MmrNetworkServerImpl::ChannelCleanUp() {
    MmrTrace("*********CLEAN UP OF VC**********\n");
    CloseChannelAndReader();
    g_instanceMutex.reset();
    m_instanceValue.store(0);
}

int32_t MmrNetworkServerImpl::MmrInitializeProxy(int32_t* sessionId, MmrProxyReply* reply) {
    MmrTrace("[MmrNetworkServerImpl] +MmrInitializeProxy\n");
    os::ProductVersion pv;
    if (!os::GetModuleInfo().ModuleProductVersion(&pv))
        pv = os::ProductVersion{};
    const MmrProxyVersion version = MmrProxyVersion::FromProductVersion(pv.ms, pv.ls);

    *sessionId = g_nextSessionId;
    if (g_proxyCount == 0 && OpenChannel() != 0)
        return -1;
    ++g_proxyCount;

    uint8_t payload[kMmrProxyVersionSize];
    version.Encode(payload);
    const MmrCommand command(INITIALIZE_PROXY, g_nextSessionId, payload);
    m_sessionActive[Slot(g_nextSessionId)].store(1);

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
    for (int tries = 0; tries < kMmrSessionSlots; ++tries) {
        ++g_nextSessionId;
        if (m_avSocket[Slot(g_nextSessionId)].load() == kMmrNoSocket) {
            MmrTrace("[MmrNetworkServerImpl] -MmrInitializeProxy\n");
            return 0;
        }
        MmrTrace("[MmrNetworkServerImpl:In while loop of InitializeProxy");
    }
    return -1;
}

int32_t MmrNetworkServerImpl::MmrDestroyProxy(int32_t sessionId) {
    MmrTrace("[MmrNetworkServerImpl] +MmrDestroyProxy\n");
    const int slot = Slot(sessionId);
    int32_t outcome = 0;
    const MmrCommand command(DESTROY_PROXY, sessionId);
    MmrResult result;
    SendCmd(&command, &result, kMmrNoWait);
    if (result.commandId != DESTROY_PROXY) {
        outcome = -1;
        std::printf("Response is not valid\n");
        std::fflush(stdout);
    }
    // A pending accept for this session must not hand a later connection to a dead slot.
    StopAcceptWorkers(true, sessionId);
    // The slot's state is taken first: ending the socket below fails a send that is still
    // blocked on it, and that failure must not change what is counted here.
    const bool wasActive = m_sessionActive[slot].exchange(0) == 1;
    const MmrSocket s = m_avSocket[slot].exchange(kMmrNoSocket);
    if (s != kMmrNoSocket) {
        MmrTrace("[MmrNetworkServerImpl] Clenaing socket\n");
        MmrSocketShutdown(s);  // a client that stopped reading cannot hold us here
        if (m_sendingSlot.load() == slot) {
            // A packet of this session is going out on it: close once that send is out.
            std::lock_guard<std::mutex> lock(m_avLock);
            MmrSocketClose(s);
        } else {
            MmrSocketClose(s);
        }
    }
    if (wasActive)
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
