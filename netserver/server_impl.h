// MmrNetworkServerImpl: the channel, the command exchange with its reader thread, the
// session slots and the AV data connections of one player process.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "netserver/channel/channel.h"
#include "netserver/mailbox.h"
#include "netserver/network_server.h"
#include "netserver/session_stats.h"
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
    // Every finite protocol wait (8 s, 50 s, the 30 s accept, the 1 s grace of a blocked
    // AV send) is multiplied by this.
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
    int32_t MmrEndBlockedAVSend(int32_t sessionId) override;

    // For tests: whether the slot is registered and usable, and whether the reader runs.
    bool SessionActive(int32_t sessionId) const;
    bool ReaderRunning();
    bool ChannelOpen();
    MmrSocket AvSocket(int32_t sessionId);
    int32_t InstanceValue() const { return m_instanceValue.load(); }
    // Test seam: changes the time scale of the waits that start from now on.
    void SetWaitScale(double scale) { m_waitScale.store(scale); }

private:
    // One open channel with its reader and the mailbox where the reader hands over results.
    // Shared with its reader thread, which touches nothing else once the channel is closed:
    // a channel closed (or a server deleted) from the reader's own event callback leaves
    // that reader nothing of the server to use.
    struct Generation {
        std::unique_ptr<MmrChannel> channel;
        std::mutex writeLock;  // one record at a time on the channel; never held while waiting
        MmrResultMailbox mailbox;
        std::thread reader;
        std::atomic<bool> readerRunning{false};
        std::atomic<bool> closed{false};
    };

    // The AV data connection of one session slot.
    struct AvSlot {
        std::mutex sendLock;  // one packet at a time on this slot's connection
        // Guards the members below; held for no I/O except a shutdown, which never blocks.
        std::mutex stateLock;
        std::condition_variable sendEnded;
        MmrSocket socket = kMmrNoSocket;  // guarded by stateLock
        bool connectCancelled = false;    // guarded by stateLock: the session is going
        bool sending = false;             // guarded by stateLock
        uint64_t sendsEnded = 0;          // guarded by stateLock
    };

    // Counts a call that works on a session's slot, so that destroying the session can wait
    // until the calls it has ended (a command wait, a blocked send, a connect) have left.
    class SlotCall {
    public:
        SlotCall(MmrNetworkServerImpl* server, int slot);
        ~SlotCall();
        SlotCall(const SlotCall&) = delete;
        SlotCall& operator=(const SlotCall&) = delete;

    private:
        MmrNetworkServerImpl* m_server;
        int m_slot;
    };

    static int Slot(int32_t sessionId);
    uint32_t Scaled(uint32_t ms) const;
    static void FillFailure(const MmrCommand& command, MmrResult* result);
    int32_t BreakSession(const MmrCommand& command, MmrResult* result, int32_t outcome);
    void CallEventCallback(int32_t sessionId, const uint8_t* payload, int32_t length);
    // At the end of the reader of `gen`: every usable session is broken and its filter told,
    // as after a failed write. Stops as soon as a callback has closed the channel.
    void BreakLiveSessions(const Generation& gen);
    std::shared_ptr<Generation> CurrentGeneration();
    int32_t OpenChannel();
    void ChannelCleanUp();
    void CloseChannelAndReader();
    static void MmrChannelReaderThread(MmrNetworkServerImpl* self, std::shared_ptr<Generation> gen);
    // One message from the client: 0 handled, -1 stop reading.
    int32_t ReadCmdResultOrEvent(Generation* gen);
    // Reads exactly `length` bytes; false (traced with the given texts) on any failure.
    static bool ReadMessagePart(MmrChannel* channel, uint8_t* data, size_t length, size_t* got,
                                const char* invalidText, const char* eofText,
                                const char* otherText);
    bool OpenListeningSocket();
    void CloseListeningSocket();
    // Accepts this session's connection on the listening socket until the deadline.
    void AcceptSessionConnection(int32_t sessionId);
    bool IsClientPeer(const MmrAvPeer& peer, std::string* why);
    // Whether the connection just accepted comes from the session's client; a refusal is
    // traced with the peer's address and the reason.
    bool AcceptedFromClient(MmrSocket s, const MmrPeerAddress& remote);
    // Takes the slot's socket out and ends its transfers; closes it once no send uses it.
    void DropSlotSocket(int slot);
    void WaitForSlotCalls(int slot);
    // Whether the id's slot is free for a new session: no session registered in it, broken
    // or not, and no connection left in it.
    bool SlotFree(int32_t sessionId);

    MmrServerOptions m_options;
    std::atomic<double> m_waitScale;  // from m_options, changeable by tests

    std::mutex m_genLock;
    std::shared_ptr<Generation> m_gen;  // guarded by m_genLock; the open channel or none

    std::array<AvSlot, kMmrSessionSlots> m_avSlots;
    std::array<std::atomic<MmrEventCallback>, kMmrSessionSlots> m_eventCallback;
    // 1 = registered and usable. A failure breaks the session (0) while it stays registered.
    std::array<std::atomic<int32_t>, kMmrSessionSlots> m_sessionActive;
    // 1 = counted in g_proxyCount until its MmrDestroyProxy, broken or not.
    std::array<std::atomic<int32_t>, kMmrSessionSlots> m_sessionRegistered;
    // The session id a registered slot belongs to.
    std::array<std::atomic<int32_t>, kMmrSessionSlots> m_slotSession;
    std::atomic<int32_t> m_instanceValue{0};

    std::mutex m_callLock;
    std::condition_variable m_callsEnded;
    std::array<int, kMmrSessionSlots> m_slotCalls{};  // guarded by m_callLock

    // MmrConnectSocket, for its whole run; before every other lock. Re-entrant: a failing
    // CONNECT_SOCKET calls the filter's callback, which may give the last session up.
    std::recursive_mutex m_connectLock;
    MmrSocket m_servSocket = kMmrNoSocket;  // guarded by m_connectLock
    bool m_servBound = false;               // guarded by m_connectLock

    bool m_socketsStarted = false;
};

}  // namespace mmr
