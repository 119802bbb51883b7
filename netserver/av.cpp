// The AV data connection: a listening socket per channel, one accepted connection per
// session, and AV packets (36-byte header, then the sample bytes). Each session slot sends
// on its own: a client that stops reading one connection holds only that session's sender.
#include <chrono>
#include <cstring>
#include <thread>

#include "netserver/process_state.h"
#include "netserver/server_impl.h"
#include "platform/os/registry.h"
#include "platform/os/trace.h"

namespace mmr {

namespace {

constexpr int32_t kDefaultAvPort = 9427;
constexpr int kBindTries = 32;
constexpr int kMinSendBuffer = 65536;
// Strangers' connections are accepted and closed as fast as they come; a deep queue keeps
// the client's own connection from being dropped while they wait their turn.
constexpr int kListenBacklog = 128;
// How often a waiting accept looks whether its session is being destroyed.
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

bool MmrNetworkServerImpl::IsClientPeer(const MmrAvPeer& peer, std::string* why) {
    if (m_options.peerCheck) {
        *why = "the test's check refused it";
        return m_options.peerCheck(peer.remote);
    }
    const std::shared_ptr<Generation> gen = CurrentGeneration();
    if (!gen) {
        *why = "the channel is closed";
        return false;
    }
    return gen->channel->IsClientPeer(peer, why);
}

void MmrNetworkServerImpl::CloseListeningSocket() {
    std::lock_guard<std::recursive_mutex> lock(m_connectLock);
    if (m_servSocket != kMmrNoSocket)
        MmrSocketClose(m_servSocket);
    m_servSocket = kMmrNoSocket;
    m_servBound = false;
}

bool MmrNetworkServerImpl::OpenListeningSocket() {
    std::string address;
    if (!MmrHostIpv4Address(&address) || address.size() >= kMmrHostAddressSize) {
        MmrTrace("Error in finding the host address\n");
        return false;
    }
    std::memset(g_hostAddress, 0, sizeof g_hostAddress);
    std::memcpy(g_hostAddress, address.data(), address.size());

    // An older listening socket (an earlier channel) goes before the new one binds, so the
    // configured port is free for it: a firewall opened for that port keeps working.
    CloseListeningSocket();
    const MmrSocket s = MmrSocketOpenTcp4();
    if (s == kMmrNoSocket) {
        MmrTrace("Error at socket(): %ld\n", static_cast<long>(MmrSocketLastError()));
        MmrTrace("Error in opening socket\n");
        return false;
    }
    bool bound = false;
    int32_t port = ConfiguredPort();
    for (int tries = 0; tries < kBindTries; ++tries, ++port) {
        // Only the announced address: a client told to connect there needs no other.
        if (port > 0 && port <= 65535 &&
            MmrSocketBind(s, g_hostAddress, static_cast<uint16_t>(port))) {
            MmrTrace("BIND() SUCCESS at port%d.\n", port);
            bound = true;
            break;
        }
    }
    g_avPort.store(port);
    m_servSocket = s;
    m_servBound = bound;
    return true;
}

int32_t MmrNetworkServerImpl::MmrConnectSocket(int32_t sessionId) {
    const int slot = Slot(sessionId);
    SlotCall call(this, slot);
    if (g_avPort.load() == 0)
        g_avPort.store(ConfiguredPort());
    std::lock_guard<std::recursive_mutex> lock(m_connectLock);
    MmrTrace("Enter MmrConnectSocket session id = %d\n", sessionId);

    if ((m_servSocket == kMmrNoSocket || sessionId == 0) && !OpenListeningSocket())
        return -1;
    MmrTrace("IPADDRESS = %s PORTNUM =%d m_servSocket=%d", g_hostAddress, g_avPort.load(),
             static_cast<int>(m_servSocket));
    // An unbound socket would listen on a port nobody announced: refuse it.
    if (!m_servBound || !MmrSocketListen(m_servSocket, kListenBacklog)) {
        MmrTrace("Error listening on socket. %d\n", MmrSocketLastError());
        return -1;
    }
    // Connections nobody waits for any more (a client that came after its session's wait
    // ended) must not be taken for this session's.
    for (;;) {
        MmrSocket stale = kMmrNoSocket;
        MmrPeerAddress peer;
        if (MmrSocketAccept(m_servSocket, 0, &stale, &peer) != MmrAcceptResult::Accepted)
            break;
        MmrTrace("Dropped an AV connection that came after its session's wait\n");
        MmrSocketClose(stale);
    }

    MmrTrace("MMRCONNECTSOCKET Session Id = %d\n", sessionId);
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
    // One accept, here, within the connection's deadline: the connection that comes is the
    // one this session's client was just told to make, and no thread outlives the call.
    if (sent == 0)
        AcceptSessionConnection(sessionId);
    return outcome;
}

void MmrNetworkServerImpl::AcceptSessionConnection(int32_t sessionId) {
    AvSlot& av = m_avSlots[Slot(sessionId)];
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(kMmrAcceptWait));
    for (;;) {
        {
            std::lock_guard<std::mutex> state(av.stateLock);
            if (av.connectCancelled)
                return;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The listening socket goes with the channel (the last session given up meanwhile).
        if (left.count() <= 0 || m_servSocket == kMmrNoSocket) {
            MmrTrace("The client did not connect for session id = %d\n", sessionId);
            return;
        }
        // A client whose channel has ended will not connect any more: no wait for it.
        if (const std::shared_ptr<Generation> gen = CurrentGeneration();
            !gen || !gen->readerRunning.load()) {
            MmrTrace("The channel ended before the client connected for session id = %d\n",
                     sessionId);
            return;
        }
        MmrSocket s = kMmrNoSocket;
        MmrPeerAddress peer;
        const auto wait = static_cast<uint32_t>(std::min<int64_t>(left.count(), kAcceptPollMs));
        const MmrAcceptResult r = MmrSocketAccept(m_servSocket, wait, &s, &peer);
        if (r == MmrAcceptResult::Idle)
            continue;
        if (r == MmrAcceptResult::Retry) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (r == MmrAcceptResult::Failed) {
            MmrTrace("Error accepting the AV connection %d\n", MmrSocketLastError());
            return;
        }
        if (!AcceptedFromClient(s, peer)) {
            MmrSocketClose(s);  // at once, and on to the next: no stranger holds the wait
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
        MmrTrace("Server Socket Send Buffer SIZE after modification is %d\n", size);
        MmrSocket old = kMmrNoSocket;
        {
            std::lock_guard<std::mutex> state(av.stateLock);
            if (av.connectCancelled) {
                MmrSocketClose(s);  // the session went while its client connected
                return;
            }
            old = av.socket;
            av.socket = s;
            if (old != kMmrNoSocket)
                MmrSocketShutdown(old);
        }
        if (old != kMmrNoSocket) {
            std::lock_guard<std::mutex> sending(av.sendLock);
            MmrSocketClose(old);
        }
        return;
    }
}

bool MmrNetworkServerImpl::AcceptedFromClient(MmrSocket s, const MmrPeerAddress& remote) {
    MmrAvPeer peer;
    peer.remote = remote;
    std::string why;
    if (!MmrSocketLocalAddress(s, &peer.local))
        why = "its local address cannot be read";
    else if (IsClientPeer(peer, &why))
        return true;
    MmrTrace("Refused the AV connection from %s: %s\n", MmrSocketAddressText(remote).c_str(),
             why.c_str());
    return false;
}

int32_t MmrNetworkServerImpl::SendAVData(const MmrAvPacket* packet, int32_t sessionId) {
    const MmrAvHeader& h = packet->header;
    MmrAvSendFigures figures(sessionId, h.packetType,
                             kMmrAvHeaderSize + (h.payloadLength > 0 ? h.payloadLength : 0));
    if (h.payloadLength < 0 || (h.payloadLength > 0 && packet->payload == nullptr)) {
        MmrTrace("[MmrNetworkServerImpl] AV packet without its payload: %d bytes\n",
                 h.payloadLength);
        return -1;
    }
    const int slot = Slot(sessionId);
    SlotCall call(this, slot);
    AvSlot& av = m_avSlots[slot];
    uint8_t header[kMmrAvHeaderSize];
    h.Encode(header);
    size_t sent = 0;
    int error = 0;
    bool ok = false;
    {
        // Back-pressure from a client that reads slowly (or not at all while paused) holds
        // this session's senders only; nothing else takes this lock for long.
        std::lock_guard<std::mutex> sending(av.sendLock);
        MmrSocket s = kMmrNoSocket;
        {
            std::lock_guard<std::mutex> state(av.stateLock);
            s = av.socket;
            av.sending = s != kMmrNoSocket;
        }
        ok = s != kMmrNoSocket &&
             MmrSocketSendAll(s, header, sizeof header, packet->payload,
                              static_cast<size_t>(h.payloadLength), &sent, &error);
        std::lock_guard<std::mutex> state(av.stateLock);
        av.sending = false;
        ++av.sendsEnded;
        av.sendEnded.notify_all();
    }
    if (ok) {
        figures.Sent();
        return 0;
    }
    MmrTrace("[MmrNetworkServerImpl] Error in  send function %d\n", error);
    const MmrCommand destroy(DESTROY_PROXY, sessionId);
    MmrResult ignored;
    SendCmd(&destroy, &ignored, kMmrNoWait);
    if (sent < sizeof header)
        MmrTrace("[MmrNetworkServerImpl] Error in  Sending header data\n");
    else
        MmrTrace("[MmrNetworkServerImpl] Error in  Sending AV data\n");
    m_sessionActive[slot].store(0);
    return -1;
}

int32_t MmrNetworkServerImpl::MmrEndBlockedAVSend(int32_t sessionId) {
    const int slot = Slot(sessionId);
    SlotCall call(this, slot);
    AvSlot& av = m_avSlots[slot];
    std::unique_lock<std::mutex> state(av.stateLock);
    if (!av.sending)
        return 0;
    const uint64_t ended = av.sendsEnded;
    if (av.sendEnded.wait_for(state, std::chrono::milliseconds(Scaled(kMmrAvSendGrace)),
                              [&] { return av.sendsEnded != ended; }))
        return 0;
    // Still blocked: the client has stopped reading. The send fails and breaks the session.
    MmrTrace("[MmrNetworkServerImpl] ending a blocked AV send of session id = %d\n", sessionId);
    if (av.socket != kMmrNoSocket)
        MmrSocketShutdown(av.socket);
    return -1;
}

}  // namespace mmr
