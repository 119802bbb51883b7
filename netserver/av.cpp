// The AV data connection: a listening socket per channel generation, one accepted
// connection per session, and AV packets (36-byte header, then the sample bytes).
#include <chrono>
#include <cstring>

#include "netserver/process_state.h"
#include "netserver/server_impl.h"
#include "platform/os/registry.h"
#include "platform/os/trace.h"

namespace mmr {

namespace {

constexpr int32_t kDefaultAvPort = 9427;
constexpr int kBindTries = 32;
constexpr int kMinSendBuffer = 65536;
// How often a waiting accept looks whether it has been asked to end.
constexpr uint32_t kAcceptPollMs = 50;
constexpr const char* kPortKey = "software\\tavi\\multimedia support\\port";

int32_t ConfiguredPort() {
    DWORD value = 0;
    if (!os::QueryDword(os::RegRoot::LocalMachine, kPortKey, "portnumber", &value) || value == 0)
        return kDefaultAvPort;
    if (value > 65535) {
        MmrTrace("portnumber %u is not a TCP port; using %d\n", static_cast<unsigned>(value),
                 kDefaultAvPort);
        return kDefaultAvPort;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

std::atomic<int32_t> g_avPort{0};
char g_hostAddress[kMmrHostAddressSize] = {};  // written under the server's m_connectLock

bool MmrNetworkServerImpl::IsClientPeer(const MmrPeerAddress& peer) {
    if (m_options.peerCheck)
        return m_options.peerCheck(peer);
    return m_options.channels->IsClientPeer(peer.bytes, peer.length);
}

void MmrNetworkServerImpl::StopAcceptWorkers(bool onlySession, int32_t sessionId) {
    std::vector<std::unique_ptr<AcceptWorker>> stopping;
    {
        std::lock_guard<std::mutex> lock(m_acceptLock);
        for (auto it = m_acceptWorkers.begin(); it != m_acceptWorkers.end();) {
            if (!onlySession || Slot((*it)->sessionId) == Slot(sessionId) || (*it)->done.load()) {
                (*it)->cancel.store(true);
                stopping.push_back(std::move(*it));
                it = m_acceptWorkers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& w : stopping) {
        if (w->thread.joinable())
            w->thread.join();
    }
}

bool MmrNetworkServerImpl::OpenListeningSocket() {
    std::string address;
    if (!MmrHostIpv4Address(&address) || address.size() >= kMmrHostAddressSize) {
        MmrTrace("Error in finding the host address\n");
        return false;
    }
    std::memset(g_hostAddress, 0, sizeof g_hostAddress);
    std::memcpy(g_hostAddress, address.data(), address.size());

    const MmrSocket s = MmrSocketOpenTcp4();
    if (s == kMmrNoSocket) {
        MmrTrace("Error at socket(): %ld\n", static_cast<long>(MmrSocketLastError()));
        MmrTrace("Error in opening socket\n");
        return false;
    }
    bool bound = false;
    for (int tries = 0; tries < kBindTries; ++tries) {
        const int32_t port = g_avPort.load();
        if (port > 0 && port <= 65535 && MmrSocketBind(s, static_cast<uint16_t>(port))) {
            MmrTrace("BIND() SUCCESS at port%d.\n", port);
            bound = true;
            break;
        }
        g_avPort.fetch_add(1);
    }
    // An older listening socket (an earlier channel generation) and its accepts end here.
    StopAcceptWorkers(false, 0);
    if (m_servSocket != kMmrNoSocket)
        MmrSocketClose(m_servSocket);
    m_servSocket = s;
    m_servBound = bound;
    return true;
}

int32_t MmrNetworkServerImpl::MmrConnectSocket(int32_t sessionId) {
    if (g_avPort.load() == 0)
        g_avPort.store(ConfiguredPort());
    std::lock_guard<std::mutex> lock(m_connectLock);
    MmrTrace("Enter MmrConnectSocket session id = %d\n", sessionId);

    if ((m_servSocket == kMmrNoSocket || sessionId == 0) && !OpenListeningSocket())
        return -1;
    MmrTrace("IPADDRESS = %s PORTNUM =%d m_servSocket=%d", g_hostAddress, g_avPort.load(),
             static_cast<int>(m_servSocket));
    // An unbound socket would listen on a port nobody announced: refuse it.
    if (!m_servBound || !MmrSocketListen(m_servSocket, 1)) {
        MmrTrace("Error listening on socket. %d\n", MmrSocketLastError());
        return -1;
    }

    MmrTrace("MMRCONNECTSOCKET Session Id = %d\n", sessionId);
    {
        auto worker = std::make_unique<AcceptWorker>();
        worker->sessionId = sessionId;
        worker->listening = m_servSocket;
        AcceptWorker* w = worker.get();
        try {
            w->thread = std::thread(&MmrNetworkServerImpl::SocketConnectionListenThread, this, w);
        } catch (const std::system_error&) {
            MmrTrace("Error in opening thread\n");
            return -1;
        }
        std::lock_guard<std::mutex> accepts(m_acceptLock);
        m_acceptWorkers.push_back(std::move(worker));
    }

    MmrConnectSocketPayload connect;
    connect.hostAddress = g_hostAddress;
    connect.port = g_avPort.load();
    uint8_t payload[kMmrConnectSocketSize];
    connect.Encode(payload);
    const MmrCommand command(CONNECT_SOCKET, sessionId, payload);
    MmrResult result;
    const int32_t sent = SendCmd(&command, &result, kMmrCommandWait);
    int32_t outcome = 0;
    if (result.commandId != CONNECT_SOCKET) {
        MmrTrace("Response is not valid\n");
        outcome = -1;
    }
    result.ReleasePayload();

    if (sent == 0) {
        // Wait for this session's own connection; the event is shared by all sessions.
        const int slot = Slot(sessionId);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(kMmrAcceptWait));
        while (m_avSocket[slot].load() == kMmrNoSocket) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ghSocketAcceptEvent.Wait(static_cast<uint32_t>(
                                         left.count())) == MmrEvent::WaitResult::Failed)
                break;
        }
    }
    return outcome;
}

int32_t MmrNetworkServerImpl::SocketConnectionListenThread(MmrNetworkServerImpl* self,
                                                           AcceptWorker* worker) {
    int32_t outcome = 0;
    while (!worker->cancel.load()) {
        MmrSocket s = kMmrNoSocket;
        MmrPeerAddress peer;
        const MmrAcceptResult r = MmrSocketAccept(worker->listening, kAcceptPollMs, &s, &peer);
        if (r == MmrAcceptResult::Idle)
            continue;
        if (r == MmrAcceptResult::Retry) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (r == MmrAcceptResult::Failed) {
            MmrTrace("Error accepting the AV connection %d\n", MmrSocketLastError());
            outcome = -1;
            break;
        }
        if (!self->IsClientPeer(peer)) {
            MmrTrace("Refused an AV connection that does not come from the session's client\n");
            MmrSocketClose(s);
            continue;
        }
        MmrTrace("Server Socket is connected\n");
        int size = 0;
        MmrSocketGetSendBuffer(s, &size);
        MmrTrace("Server Socket Send Buffer SIZE %d\n", size);
        if (size < kMinSendBuffer)
            size = kMinSendBuffer;
        MmrSocketSetSendBuffer(s, size);
        MmrSocketGetSendBuffer(s, &size);
        {
            std::lock_guard<std::mutex> lock(self->m_avLock);
            const MmrSocket old = self->m_avSocket[Slot(worker->sessionId)].exchange(s);
            if (old != kMmrNoSocket)
                MmrSocketClose(old);
        }
        if (!self->ghSocketAcceptEvent.Set()) {
            MmrTrace("Error signaling ghSocketAcceptEvent %d", -1);
            outcome = -1;
        } else {
            MmrTrace("Server Socket Send Buffer SIZE after modification is %d\n", size);
        }
        break;
    }
    MmrTrace("SocketConnectionListenThread Exit...\n");
    worker->done.store(true);
    return outcome;
}

int32_t MmrNetworkServerImpl::SendAVData(const MmrAvPacket* packet, int32_t sessionId) {
    const MmrAvHeader& h = packet->header;
    if (h.payloadLength < 0 || (h.payloadLength > 0 && packet->payload == nullptr)) {
        MmrTrace("[MmrNetworkServerImpl] AV packet without its payload: %d bytes\n",
                 h.payloadLength);
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_avLock);
    m_sendingSlot.store(Slot(sessionId));
    const MmrSocket s = m_avSocket[Slot(sessionId)].load();
    uint8_t header[kMmrAvHeaderSize];
    h.Encode(header);
    size_t sent = 0;
    int error = 0;
    const bool ok =
        s != kMmrNoSocket && MmrSocketSendAll(s, header, sizeof header, packet->payload,
                                              static_cast<size_t>(h.payloadLength), &sent, &error);
    m_sendingSlot.store(-1);
    if (ok)
        return 0;
    MmrTrace("[MmrNetworkServerImpl] Error in  send function %d\n", error);
    const MmrCommand destroy(DESTROY_PROXY, sessionId);
    MmrResult ignored;
    SendCmd(&destroy, &ignored, kMmrNoWait);
    if (sent < sizeof header)
        MmrTrace("[MmrNetworkServerImpl] Error in  Sending header data\n");
    else
        MmrTrace("[MmrNetworkServerImpl] Error in  Sending AV data\n");
    m_sessionActive[Slot(sessionId)].store(0);
    return -1;
}

}  // namespace mmr
