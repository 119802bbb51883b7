/*
 * Turns fuzz script bytes into plans of client messages and plays them to the server through
 * in-memory channels. ReadPlan decodes a plan; AnswerNextWrite parks it until a channel's Write
 * reaches OnWrite, while SendNow emits it at once, and both end in Emit, which queues bytes that a
 * blocked Read picks up. Channels share the client's single mutex and condition variable, so the
 * client must outlive them. Emit also logs each framed message, which lets a caller compare what
 * the server reports with what was sent.
 */
#include "fuzz/netserver/scripted_client.h"

#include <algorithm>
#include <cerrno>

namespace mmr::fuzz {

uint8_t Script::Byte() {
    if (m_n == 0)
        return 0;
    --m_n;
    return *m_p++;
}

// Least significant byte first: 01 02 00 00 gives 0x0201, or 513. A script that ends midway leaves
// the upper bytes zero.
int32_t Script::Int32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return static_cast<int32_t>(v);
}

std::vector<uint8_t> Script::Bytes(size_t n) {
    // A request past the end is cut to what is left, so a payload can be shorter than its length
    // byte said.
    n = std::min(n, m_n);
    std::vector<uint8_t> out(m_p, m_p + n);
    m_p += n;
    m_n -= n;
    return out;
}

// Piece byte: kind in the low two bits; 0x80 the header's length is the script's, 0x40 the
// session id is (Answer: off by a delta), 0x20 the command id is (Answer).
Plan ReadPlan(Script& s) {
    Plan plan;
    // At most three pieces: a first byte of 6 gives two, and a used-up script gives an empty plan.
    for (int n = s.Byte() % 4; n > 0; --n) {
        // For example 0xA0 is an Answer with its own command id and its own length; the script
        // then holds status, command id, payload size, payload and announced length, in that
        // order.
        const uint8_t k = s.Byte();
        Piece p;
        p.kind = static_cast<Piece::Kind>(k % 4);
        switch (p.kind) {
            case Piece::Answer:
                // Sign-extended, so 0xFF is status -1.
                p.status = static_cast<int8_t>(s.Byte());
                if (k & 0x40)
                    p.sessionDelta = static_cast<int8_t>(s.Byte());
                if (k & 0x20) {
                    p.ownCommandId = true;
                    p.commandId = s.Int32();
                }
                break;
            case Piece::Previous:
                p.status = static_cast<int8_t>(s.Byte());
                break;
            case Piece::Message16:
                if (k & 0x40) {
                    p.ownSessionId = true;
                    p.sessionId = s.Int32();
                }
                break;
            case Piece::Raw:
                break;
        }
        if (p.kind == Piece::Raw) {
            const size_t n16 = s.Byte() | static_cast<size_t>(s.Byte()) << 8;
            p.bytes = s.Bytes(n16);
        } else {
            p.bytes = s.Bytes(s.Byte());
            if (k & 0x80) {
                p.ownLength = true;
                p.length = s.Int32();
            }
        }
        plan.push_back(std::move(p));
    }
    return plan;
}

struct ScriptedClient::Channel : MmrChannel {
    explicit Channel(ScriptedClient& c) : client(c) {}
    ~Channel() override {
        std::lock_guard<std::mutex> lock(client.m_mutex);
        --client.m_live;
        // Only the newest channel clears the pointer. An older live channel does not take its
        // place, so SendNow, EndReads and FailWrites do nothing until the next Open.
        if (client.m_newest == this)
            client.m_newest = nullptr;
    }

    bool Write(const uint8_t* data, size_t length, int* error) override {
        std::lock_guard<std::mutex> lock(client.m_mutex);
        // A refused write returns before OnWrite, so it is not counted and leaves a parked answer
        // for the next one.
        if (closed || failWrites || end != ReadEnd::Open) {
            *error = EPIPE;
            return false;
        }
        client.OnWrite(*this, data, length);
        return true;
    }

    MmrReadStatus Read(uint8_t* data, size_t length, size_t* got, int* error) override {
        *got = 0;
        *error = 0;
        std::unique_lock<std::mutex> lock(client.m_mutex);
        // While the channel is open a read waits for its full length: with 10 bytes queued, a read
        // of 16 blocks. After EndReads it gets those 10 with Ok, and the next read gets the end
        // status.
        client.m_cv.wait(
            lock, [&] { return closed || end != ReadEnd::Open || inbound.size() >= length; });
        // Close wins over queued bytes, which are then never delivered.
        if (closed)
            return MmrReadStatus::InvalidHandle;
        const size_t n = std::min(length, inbound.size());
        if (n == 0 && length > 0) {
            switch (end) {
                case ReadEnd::Eof:
                    return MmrReadStatus::Eof;
                case ReadEnd::InvalidHandle:
                    return MmrReadStatus::InvalidHandle;
                default:
                    *error = EIO;
                    return MmrReadStatus::Error;
            }
        }
        std::copy_n(inbound.begin(), n, data);
        inbound.erase(inbound.begin(), inbound.begin() + static_cast<ptrdiff_t>(n));
        *got = n;
        return MmrReadStatus::Ok;
    }

    void Close() override {
        std::lock_guard<std::mutex> lock(client.m_mutex);
        closed = true;
        client.m_cv.notify_all();
    }

    bool IsClientPeer(const MmrAvPeer&, std::string*) override { return true; }

    ScriptedClient& client;
    // All guarded by client.m_mutex.
    std::deque<uint8_t> inbound;
    // Leaves Open at most once; the first reason given to EndReads stays.
    ReadEnd end = ReadEnd::Open;
    bool closed = false;
    bool failWrites = false;
};

bool ScriptedClient::CurrentSession(std::string* session) {
    *session = "fuzz";
    return true;
}

std::unique_ptr<MmrChannel> ScriptedClient::Open(const std::string&, const char*, std::string*) {
    auto c = std::make_unique<Channel>(*this);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Borrowed pointer: the caller owns the channel, and its destructor clears this.
    m_newest = c.get();
    ++m_opened;
    ++m_live;
    return c;
}

void ScriptedClient::OnWrite(Channel& c, const uint8_t* data, size_t length) {
    ++m_writes;
    // Shift before decoding, so Previous pieces can use the ids of the record before this one. The
    // history spans all channels.
    m_previous = m_last;
    m_last = length >= kMmrCommandHeaderSize ? MmrDecodeCommandHeader(data) : MmrCommandHeader{};
    if (m_answerSet) {
        // One plan serves one write, even if the plan is empty.
        m_answerSet = false;
        Emit(c, m_answer, m_last);
    }
}

void ScriptedClient::Emit(Channel& c, const Plan& plan, const MmrCommandHeader& current) {
    for (const Piece& p : plan) {
        if (p.kind == Piece::Raw) {
            // Stray bytes can shift every later message boundary, so the flag never returns to
            // true.
            m_framed = false;
            c.inbound.insert(c.inbound.end(), p.bytes.begin(), p.bytes.end());
            continue;
        }
        MmrResultHeader h;
        h.status = p.status;
        switch (p.kind) {
            case Piece::Answer:
                h.commandId = p.ownCommandId ? p.commandId : current.commandId;
                // Added as unsigned so that an id near the limit wraps instead of overflowing a
                // signed int. Session 5 with delta -2 gives 3.
                h.sessionId = static_cast<int32_t>(static_cast<uint32_t>(current.sessionId) +
                                                   static_cast<uint32_t>(p.sessionDelta));
                break;
            case Piece::Previous:
                h.commandId = m_previous.commandId;
                h.sessionId = m_previous.sessionId;
                break;
            default:
                h.commandId = CLIENT_END_OF_STREAM;
                h.sessionId = p.ownSessionId ? p.sessionId : current.sessionId;
                break;
        }
        h.payloadLength = p.ownLength ? p.length : static_cast<int32_t>(p.bytes.size());
        uint8_t header[kMmrResultHeaderSize];
        MmrEncodeResultHeader(h, header);
        c.inbound.insert(c.inbound.end(), header, header + sizeof header);
        c.inbound.insert(c.inbound.end(), p.bytes.begin(), p.bytes.end());
        // Announcing 5 with 3 bytes sent breaks the framing; announcing -1 with an empty payload
        // does not, as nothing follows the header.
        if (h.payloadLength != static_cast<int32_t>(p.bytes.size()) &&
            !(h.payloadLength <= 0 && p.bytes.empty()))
            m_framed = false;
        SentMessage m{h.commandId, h.sessionId, h.status, p.bytes};
        // Sorted by the id sent, not by kind: an Answer whose own id is CLIENT_END_OF_STREAM lands
        // among the 16 messages.
        if (h.commandId == CLIENT_END_OF_STREAM)
            m_messages16.push_back(std::move(m));
        else
            m_results.push_back(std::move(m));
    }
    m_cv.notify_all();
}

void ScriptedClient::AnswerNextWrite(Plan plan) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // There is one slot: a second call before the next write replaces the first plan.
    m_answer = std::move(plan);
    m_answerSet = true;
}

void ScriptedClient::SendNow(const Plan& plan) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Answer pieces take their ids from the last record written, on whichever channel that was.
    if (m_newest != nullptr && !m_newest->closed && m_newest->end == ReadEnd::Open)
        Emit(*m_newest, plan, m_last);
}

void ScriptedClient::EndReads(ReadEnd end) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_newest != nullptr && m_newest->end == ReadEnd::Open)
        m_newest->end = end;
    m_cv.notify_all();
}

void ScriptedClient::FailWrites(bool fail) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_newest != nullptr)
        m_newest->failWrites = fail;
}

int ScriptedClient::OpenCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_opened;
}

int ScriptedClient::LiveChannels() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_live;
}

int ScriptedClient::Writes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
}

bool ScriptedClient::Framed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_framed;
}

bool ScriptedClient::WasSent(int32_t commandId, int32_t sessionId, int32_t status,
                             const std::vector<uint8_t>& payload) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The log is left as it is, so one sent message can match any number of calls.
    return std::any_of(m_results.begin(), m_results.end(), [&](const SentMessage& m) {
        return m.commandId == commandId && m.sessionId == sessionId && m.status == status &&
               m.payload == payload;
    });
}

bool ScriptedClient::TakeMessage16(int32_t sessionId, const uint8_t* payload, int32_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::vector<uint8_t> got(payload, payload + length);
    // Messages passed over are dropped, which enforces order: with A, B, C queued, taking B
    // discards A, and a later request for A empties the queue and fails.
    while (!m_messages16.empty()) {
        const SentMessage m = std::move(m_messages16.front());
        m_messages16.pop_front();
        if (m.sessionId == sessionId && m.payload == got)
            return true;
    }
    return false;
}

}  // namespace mmr::fuzz
