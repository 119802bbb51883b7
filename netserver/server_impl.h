// MmrNetworkServerImpl: the channel, the command exchange with its reader thread, the
// session slots and the AV data connections of one player process.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "netserver/channel/channel.h"
#include "netserver/event.h"
#include "netserver/network_server.h"
#include "netserver/socket/socket.h"

namespace mmr {

constexpr int kMmrSessionSlots = 32;

// What the server is built on. Production uses the platform's channel provider and the
// real waits; tests inject an in-memory channel, a peer check and a shorter time scale.
struct MmrServerOptions {
    std::shared_ptr<MmrChannelProvider> channels;  // nullptr: the platform's
    // Decides whether an accepted AV connection comes from the session's client;
    // nullptr: the channel provider's check.
    std::function<bool(const MmrPeerAddress&)> peerCheck;
    // Every finite protocol wait (8 s, 50 s, the 30 s accept) is multiplied by this.
    double waitScale = 1.0;
};

class MmrNetworkServerImpl : public MmrNetworkServer {
public:
    explicit MmrNetworkServerImpl(MmrServerOptions options = {});
    ~MmrNetworkServerImpl() override;
    MmrNetworkServerImpl(const MmrNetworkServerImpl&) = delete;
    MmrNetworkServerImpl& operator=(const MmrNetworkServerImpl&) = delete;

    int32_t MmrInitializeProxy(int32_t* sessionId, MmrProxyReply* reply) override;
    int32_t MmrConnectSocket(int32_t sessionId) override;
    int32_t ReservedOperation(int32_t, int32_t) override { return 0; }
    int32_t SendCmd(const MmrCommand* command, MmrResult* result, uint32_t timeoutMs) override;
    int32_t SetEventCallback(MmrEventCallback callback, int32_t sessionId) override;
    int32_t SendAVData(const MmrAvPacket* packet, int32_t sessionId) override;
    int32_t SetInstanceValue(int32_t value) override;
    int32_t MmrDestroyProxy(int32_t sessionId) override;

    // One message from the client on the reader's channel: 0 handled, -1 stop reading.
    int32_t ReadCmdResultOrEvent(MmrChannel* channel);

    // For tests: whether the slot is registered and usable, and whether the reader runs.
    bool SessionActive(int32_t sessionId) const;
    bool ReaderRunning() const { return m_readerRunning.load(); }
    bool ChannelOpen();
    MmrSocket AvSocket(int32_t sessionId) const { return m_avSocket[Slot(sessionId)].load(); }
    int32_t InstanceValue() const { return m_instanceValue.load(); }
    // Test seam: changes the time scale of the waits that start from now on.
    void SetWaitScale(double scale) { m_waitScale.store(scale); }

private:
    // One accept of one session's AV connection, on its own thread.
    struct AcceptWorker {
        int32_t sessionId = 0;
        MmrSocket listening = kMmrNoSocket;
        std::atomic<bool> cancel{false};
        std::atomic<bool> done{false};
        std::thread thread;
    };

    static int Slot(int32_t sessionId);
    uint32_t Scaled(uint32_t ms) const;
    static void FillFailure(const MmrCommand& command, MmrResult* result);
    int32_t BreakSession(const MmrCommand& command, MmrResult* result, int32_t outcome);
    void CallEventCallback(int32_t sessionId, const uint8_t* payload, int32_t length);
    int32_t OpenChannel();
    void ChannelCleanUp();
    void CloseChannelAndReader();
    // The reader keeps the channel it was started on: hVirtChannel may be replaced or
    // retired while the reader is still inside an event callback.
    static void MmrChannelReaderThread(MmrNetworkServerImpl* self, MmrChannel* channel);
    // Reads exactly `length` bytes; false (traced with the given texts) on any failure.
    static bool ReadMessagePart(MmrChannel* channel, uint8_t* data, size_t length, size_t* got,
                                const char* invalidText, const char* eofText,
                                const char* otherText);
    bool OpenListeningSocket();
    void StopAcceptWorkers(bool onlySession, int32_t sessionId);
    static int32_t SocketConnectionListenThread(MmrNetworkServerImpl* self, AcceptWorker* worker);
    bool IsClientPeer(const MmrPeerAddress& peer);

    MmrServerOptions m_options;
    std::atomic<double> m_waitScale;  // from m_options, changeable by tests

    // Accepted AV data socket per slot. Filled under m_avLock; emptied by MmrDestroyProxy,
    // which closes the socket at once unless m_sendingSlot says a packet is going out on it,
    // so a send stuck on another session's client cannot hold a destroy up.
    std::array<std::atomic<MmrSocket>, kMmrSessionSlots> m_avSocket;
    // The slot whose socket SendAVData is using, or -1; written under m_avLock, published
    // before the socket is read.
    std::atomic<int> m_sendingSlot{-1};
    // The open channel; replaced under m_cmdLock, read by the reader thread it started.
    std::unique_ptr<MmrChannel> hVirtChannel;
    // A channel closed from its own reader's event callback, kept until that reader has
    // been joined (by the next close of a channel, or the destructor).
    std::unique_ptr<MmrChannel> m_retiredChannel;  // guarded by m_cmdLock
    MmrEvent ghResultEvent;                        // the reader has put a result in m_result
    MmrEvent ghResultCopiedEvent;                  // m_result may be written again
    MmrEvent ghSocketAcceptEvent;                  // an AV connection has been accepted
    // Written by the reader after ghResultCopiedEvent, taken by the sender after
    // ghResultEvent. A surplus hand-over token can let the reader overwrite an unclaimed
    // result while a sender takes it, so both sides also hold m_resultLock.
    std::mutex m_resultLock;
    MmrResult m_result;  // guarded by m_resultLock
    // A sender is in a waited exchange: set under m_cmdLock before its command is written,
    // cleared when it returns. A result the reader holds while this is false answers no
    // command anyone still waits for.
    std::atomic<bool> m_senderWaiting{false};
    std::array<std::atomic<MmrEventCallback>, kMmrSessionSlots> m_eventCallback;
    std::array<std::atomic<int32_t>, kMmrSessionSlots> m_sessionActive;
    std::atomic<int32_t> m_instanceValue{0};

    std::mutex m_avLock;             // one AV packet at a time; before m_cmdLock
    std::recursive_mutex m_cmdLock;  // one command exchange at a time, wait included
    std::mutex m_connectLock;        // MmrConnectSocket; before m_cmdLock

    MmrSocket m_servSocket = kMmrNoSocket;  // guarded by m_connectLock
    bool m_servBound = false;               // guarded by m_connectLock
    std::mutex m_acceptLock;                // guards m_acceptWorkers
    std::vector<std::unique_ptr<AcceptWorker>> m_acceptWorkers;

    std::thread m_readerThread;  // started and joined under g_interfaceLock's callers
    std::atomic<bool> m_readerRunning{false};
    bool m_socketsStarted = false;
};

}  // namespace mmr
