/*
 * Joins a server end and a test's peer end through two byte queues, one for each direction, with
 * one mutex and one condition variable for both. The pair and its server channel share that state,
 * so either may be destroyed first. The provider makes a pair on each successful open, loads any
 * preset client bytes into it, keeps it for the test and returns its server end. Preset bytes and
 * failure switches affect only calls made after they are set.
 */
#include "netserver/channel/memory/memory_channel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "netserver/records.h"

namespace mmr {

struct MmrMemoryChannelPair::State {
    std::mutex mutex;
    std::condition_variable cv;
    // PeerWrite appends at the back and the server's Read takes from the front; toPeer works the
    // same way in the other direction.
    std::deque<uint8_t> toServer;  // guarded by mutex
    std::deque<uint8_t> toPeer;    // guarded by mutex
    bool peerClosed = false;       // guarded by mutex
    bool serverClosed = false;     // guarded by mutex
    bool failWrites = false;       // guarded by mutex
    // Counts successful Write calls, whatever their length; refused writes leave it unchanged.
    int serverWrites = 0;          // guarded by mutex
};

class MmrMemoryChannelPair::ServerChannel : public MmrChannel {
public:
    explicit ServerChannel(std::shared_ptr<State> s) : m_s(std::move(s)) {}
    ~ServerChannel() override { Close(); }

    bool Write(const uint8_t* data, size_t length, int* error) override {
        std::lock_guard<std::mutex> lock(m_s->mutex);
        // The check comes before anything is queued, so a refused write leaves no partial record
        // behind.
        if (m_s->serverClosed || m_s->peerClosed || m_s->failWrites) {
            *error = EPIPE;
            return false;
        }
        m_s->toPeer.insert(m_s->toPeer.end(), data, data + length);
        ++m_s->serverWrites;
        // Both ends wait on the same condition variable, so all waiters are woken; waking just one
        // could pick a thread whose condition is still false.
        m_s->cv.notify_all();
        return true;
    }

    MmrReadStatus Read(uint8_t* data, size_t length, size_t* got, int* error) override {
        *got = 0;
        *error = 0;
        std::unique_lock<std::mutex> lock(m_s->mutex);
        // Nothing is taken from the queue until the full length is there or an end closes. There
        // is no time limit, so a read of missing bytes lasts until one of those happens.
        m_s->cv.wait(lock, [&] {
            return m_s->serverClosed || m_s->peerClosed || m_s->toServer.size() >= length;
        });
        // A server close wins over bytes still queued, whereas a peer close lets them be read
        // first.
        if (m_s->serverClosed)
            return MmrReadStatus::InvalidHandle;
        const size_t n = std::min(length, m_s->toServer.size());
        // With 10 bytes queued and the peer closed, a read of 16 gives Ok with *got at 10, and the
        // next read gives Eof. A read of length zero is Ok, not end of stream.
        if (n == 0 && length > 0)
            return MmrReadStatus::Eof;
        std::copy_n(m_s->toServer.begin(), n, data);
        m_s->toServer.erase(m_s->toServer.begin(), m_s->toServer.begin() + n);
        *got = n;
        return MmrReadStatus::Ok;
    }

    void Close() override {
        std::lock_guard<std::mutex> lock(m_s->mutex);
        m_s->serverClosed = true;
        m_s->cv.notify_all();
    }

    // An in-memory client has no address: a test that checks peers gives the server its
    // own check (MmrServerOptions::peerCheck).
    bool IsClientPeer(const MmrAvPeer&, std::string*) override { return true; }

private:
    std::shared_ptr<State> m_s;
};

MmrMemoryChannelPair::MmrMemoryChannelPair() : m_state(std::make_shared<State>()) {}

std::unique_ptr<MmrChannel> MmrMemoryChannelPair::ServerEnd() {
    return std::make_unique<ServerChannel>(m_state);
}

bool MmrMemoryChannelPair::PeerWrite(std::span<const uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->peerClosed || m_state->serverClosed)
        return false;
    m_state->toServer.insert(m_state->toServer.end(), bytes.begin(), bytes.end());
    m_state->cv.notify_all();
    return true;
}

bool MmrMemoryChannelPair::PeerRead(uint8_t* out, size_t n, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    // On a timeout the bytes that did arrive stay queued for a later read. The close flags are not
    // consulted, so records written before a close can still be read.
    if (!m_state->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_state->toPeer.size() >= n; }))
        return false;
    std::copy_n(m_state->toPeer.begin(), n, out);
    m_state->toPeer.erase(m_state->toPeer.begin(), m_state->toPeer.begin() + n);
    return true;
}

// Each of the two reads gets the full timeoutMs, so a call can take up to twice that. When the
// payload does not come in time, the header has already left the queue.
bool MmrMemoryChannelPair::PeerReadCommand(std::vector<uint8_t>* record, uint32_t timeoutMs) {
    uint8_t header[kMmrCommandHeaderSize];
    if (!PeerRead(header, sizeof header, timeoutMs))
        return false;
    const int32_t length = MmrDecodeCommandHeader(header).payloadLength;
    record->assign(header, header + sizeof header);
    // A header without payload is a whole record. The test also keeps a negative length from
    // becoming a huge size_t in the resize below.
    if (length <= 0)
        return true;
    record->resize(sizeof header + static_cast<size_t>(length));
    return PeerRead(record->data() + sizeof header, static_cast<size_t>(length), timeoutMs);
}

void MmrMemoryChannelPair::PeerClose() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->peerClosed = true;
    m_state->cv.notify_all();
}

void MmrMemoryChannelPair::FailServerWrites(bool fail) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // No notification is needed, since no wait depends on this flag.
    m_state->failWrites = fail;
}

bool MmrMemoryChannelPair::ServerClosed() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->serverClosed;
}

int MmrMemoryChannelPair::ServerWrites() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->serverWrites;
}

bool MmrMemoryChannelProvider::CurrentSession(std::string* session) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failSession)
        return false;
    *session = "memory";
    return true;
}

std::unique_ptr<MmrChannel> MmrMemoryChannelProvider::Open(const std::string&, const char*,
                                                           std::string* error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failOpen) {
        *error = "memory channel: open refused by the test";
        return nullptr;
    }
    auto pair = std::make_shared<MmrMemoryChannelPair>();
    // Queued before the server end exists, so these bytes are the first the server reads. They
    // must also precede PeerClose, after which PeerWrite refuses everything.
    if (!m_initialBytes.empty())
        pair->PeerWrite(m_initialBytes);
    if (m_closeAfterInitial)
        pair->PeerClose();
    // Pairs are never removed, which lets OpenCount use the size as the number of successful opens
    // and keeps earlier pairs usable by the test.
    m_pairs.push_back(pair);
    m_cv.notify_all();
    return pair->ServerEnd();
}

std::shared_ptr<MmrMemoryChannelPair> MmrMemoryChannelProvider::LastPair(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The wait's result can be ignored because the next line looks at the list again under the
    // same lock. With a timeout of 0 this is a plain check.
    m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !m_pairs.empty(); });
    return m_pairs.empty() ? nullptr : m_pairs.back();
}

int MmrMemoryChannelProvider::OpenCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_pairs.size());
}

void MmrMemoryChannelProvider::FailOpen(bool fail) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failOpen = fail;
}

void MmrMemoryChannelProvider::FailSession(bool fail) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failSession = fail;
}

void MmrMemoryChannelProvider::SetInitialPeerBytes(std::vector<uint8_t> bytes, bool closeAfter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Open copies from these bytes without using them up, so every later channel starts with them
    // until they are replaced.
    m_initialBytes = std::move(bytes);
    m_closeAfterInitial = closeAfter;
}

}  // namespace mmr
