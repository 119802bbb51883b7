/*
 * Plays a faulty client for a server that connects over a Unix socket. The listener thread accepts
 * channels and gives each a Serve thread, which reads commands and answers them, and a Later
 * thread, which sends delayed answers. Serve also starts a ConnectAv thread when a session is told
 * where to fetch its AV data. The fault drawn for a session at INITIALIZE_PROXY steers both its
 * answers and its AV reading. m_mutex guards the thread and descriptor lists, the random generator
 * and the counts, while each Connection has its own mutex for its socket writes and queues.
 * EndRound shuts sockets down, joins the threads and only then closes the descriptors.
 */
#include "tests/netserver_soak/soak_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>

#include "netserver/records.h"
#include "tests/support/blocking_io.h"

namespace mmr::soak {

namespace {

using mmr::test::ReadAll;
using mmr::test::WriteAll;

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> Answer(int32_t id, int32_t sid) {
    if (id == INITIALIZE_PROXY)
        return MmrEncodeResultMessage(id, sid, 0, MmrProxyReply::WithTransportNumber(1).bytes);
    if (id == OPEN_URL) {
        // The reply is zero-filled and only two little-endian words are set, so 320 lands in bytes
        // 8 to 11 as 40 01 00 00.
        std::vector<uint8_t> reply(kMmrOpenUrlReplySize, 0);
        MmrPutLe32(reply.data() + 8, 320);
        MmrPutLe32(reply.data() + 12, 240);
        return MmrEncodeResultMessage(id, sid, 0, reply);
    }
    return MmrEncodeResultMessage(id, sid, 0);
}

}  // namespace

// The names become part of the count keys, such as "session answer-late" or "av none", so changing
// one changes the report.
const char* MisbehaviourName(Misbehaviour m) {
    switch (m) {
        case Misbehaviour::None:
            return "none";
        case Misbehaviour::NeverAnswer:
            return "never-answer";
        case Misbehaviour::AnswerLate:
            return "answer-late";
        case Misbehaviour::OutOfOrder:
            return "out-of-order";
        case Misbehaviour::NeverConnect:
            return "never-connect";
        case Misbehaviour::StopReading:
            return "stop-reading";
        case Misbehaviour::PauseReading:
            return "pause-reading";
        case Misbehaviour::ResetMidPacket:
            return "reset-mid-packet";
        case Misbehaviour::DropChannel:
            return "drop-channel";
        case Misbehaviour::kCount:
            break;
    }
    return "?";
}

// One channel connection: the server's records in, answers out (at once, late, reordered).
struct SoakClient::Connection {
    int fd = -1;
    std::mutex mutex;
    std::condition_variable cv;
    // Set once by Drop and never cleared. Later and ConnectAv both watch it to know when to end.
    bool closed = false;                                                   // guarded by mutex
    std::map<int32_t, Misbehaviour> sessions;                              // guarded by mutex
    // Answers kept back per session in order of arrival; Serve sends them newest first.
    std::map<int32_t, std::vector<std::vector<uint8_t>>> held;             // guarded by mutex
    // Due time and encoded answer. Entries are appended unsorted, and Later sorts them before it
    // waits.
    std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> later;  // guarded by mutex

    // The mutex is held for the whole message, because Serve, Later and ConnectAv all write to
    // this socket and their bytes must not mix. Returns false once the connection is dropped.
    bool Write(const std::vector<uint8_t>& m) {
        std::lock_guard<std::mutex> lock(mutex);
        return !closed && WriteAll(fd, m.data(), m.size());
    }
    // May be called repeatedly. It only shuts the socket down, which wakes a Serve blocked in a
    // read; the descriptor stays open until EndRound has joined the threads that use it.
    void Drop() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!closed)
            shutdown(fd, SHUT_RDWR);
        closed = true;
        cv.notify_all();
    }
    // Sends the late answers when they are due, until the connection is dropped.
    void Later() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!closed) {
            if (later.empty()) {
                cv.wait(lock);
                continue;
            }
            std::sort(later.begin(), later.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            // A wake-up before the due time may mean an earlier answer was queued or the
            // connection was dropped, so the loop starts over and sorts again. On a timeout the
            // front is still the entry waited for, since new ones go to the back.
            if (cv.wait_until(lock, later.front().first) == std::cv_status::no_timeout)
                continue;
            auto m = std::move(later.front().second);
            later.pop_front();
            if (!WriteAll(fd, m.data(), m.size()))
                break;
        }
    }
};

SoakClient::SoakClient(const std::string& dir, uint32_t seed, int waitUnitMs)
    : m_path(dir + "/MMRVDX"), m_waitUnitMs(waitUnitMs), m_rng(seed) {
    m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
    // A socket file left at this path would make bind fail.
    unlink(m_path.c_str());
    bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(m_listen, 8);
    // Started last, when the socket already listens and the other members are set up. A connection
    // made before the thread first polls waits in the backlog.
    m_listener = std::thread(&SoakClient::Listen, this);
}

SoakClient::~SoakClient() {
    EndRound();
    m_stop.store(true);
    // The listener sees m_stop after at most one 20 ms poll. It is joined before m_listen is
    // closed, so it never polls a closed descriptor.
    m_listener.join();
    close(m_listen);
    unlink(m_path.c_str());
}

void SoakClient::BehaveFromNowOn() {
    m_behave.store(true);
}

// n must be at least 1, as 0 would wrap n - 1 to the largest uint32_t. Takes m_mutex, so it must
// not be called with that lock held. The seed fixes the sequence of draws, but thread timing
// decides which caller gets which.
uint32_t SoakClient::Random(uint32_t n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(m_rng);
}

void SoakClient::Count(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counts[what];
}

std::map<std::string, int> SoakClient::Counts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts;
}

void SoakClient::Listen() {
    while (!m_stop.load()) {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        // One lock covers the connection and both its threads, so EndRound takes all three or
        // none.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.push_back(c);
        m_threads.emplace_back(&SoakClient::Serve, this, c);
        // Later gets a bare pointer. The shared_ptr in m_connections, and then in EndRound's local
        // list, keeps the object alive until this thread is joined.
        m_threads.emplace_back(&Connection::Later, c.get());
    }
}

// The lists are swapped out under the lock and worked on without it. The threads being joined
// still call Count and Random, which take m_mutex, so joining with it held would deadlock.
void SoakClient::EndRound() {
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<int> avFds;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        threads.swap(m_threads);
        connections.swap(m_connections);
        avFds.swap(m_avFds);
    }
    for (auto& c : connections)
        c->Drop();
    for (int fd : avFds)
        shutdown(fd, SHUT_RDWR);
    for (auto& t : threads)
        t.join();
    // Closed only after the joins, so a descriptor number cannot be reused while one of these
    // threads still reads or writes it.
    for (auto& c : connections)
        close(c->fd);
    for (int fd : avFds)
        close(fd);
}

void SoakClient::Serve(std::shared_ptr<Connection> c) {
    uint8_t header[kMmrCommandHeaderSize];
    std::vector<uint8_t> payload;
    while (ReadAll(c->fd, header, sizeof header)) {
        const MmrCommandHeader h = MmrDecodeCommandHeader(header);
        // A negative length counts as an empty payload.
        payload.assign(static_cast<size_t>(std::max(h.payloadLength, 0)), 0);
        if (!ReadAll(c->fd, payload.data(), payload.size()))
            break;
        Misbehaviour m = Misbehaviour::None;
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            // Random takes m_mutex while c->mutex is held here. Code that holds m_mutex must
            // therefore never lock a Connection's mutex, or two threads could block each other.
            if (h.commandId == INITIALIZE_PROXY && !m_behave.load()) {
                // Half the sessions behave; the others pick one fault.
                c->sessions[h.sessionId] =
                    Random(2) == 0
                        ? Misbehaviour::None
                        : static_cast<Misbehaviour>(
                              1 + Random(static_cast<uint32_t>(Misbehaviour::kCount) - 1));
            }
            // Sessions that never registered on this channel count as None, and after
            // BehaveFromNowOn so do those that had drawn a fault.
            if (!m_behave.load() && c->sessions.count(h.sessionId) != 0)
                m = c->sessions[h.sessionId];
        }
        if (h.commandId == INITIALIZE_PROXY)
            Count(std::string("session ") + MisbehaviourName(m));
        std::vector<uint8_t> answer = Answer(h.commandId, h.sessionId);

        // The AV thread starts before the command is answered, so the server may see the
        // connection before or after the answer. A payload that does not decode opens no
        // connection, but the command is still handled below.
        if (h.commandId == CONNECT_SOCKET && m != Misbehaviour::NeverConnect) {
            MmrConnectSocketPayload where;
            if (MmrConnectSocketPayload::Decode(payload, &where)) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_threads.emplace_back(&SoakClient::ConnectAv, this, c, m, h.sessionId,
                                       where.hostAddress, where.port);
            }
        }
        // Now and then the client says a session has played to its end, or answers a
        // command nobody sent.
        if (!m_behave.load() && Random(8) == 0)
            c->Write(MmrEncodeResultMessage(CLIENT_END_OF_STREAM, h.sessionId, 0));
        if (!m_behave.load() && Random(16) == 0)
            c->Write(MmrEncodeResultMessage(static_cast<int32_t>(Random(24)),
                                            static_cast<int32_t>(Random(40)), 0));

        switch (m) {
            // Half the registrations do get an answer, so the silence begins either at
            // registration or with the commands after it.
            case Misbehaviour::NeverAnswer:
                if (h.commandId == INITIALIZE_PROXY && Random(2) == 0)
                    c->Write(answer);
                break;
            // With a wait unit of 100 the delay is 0 to 200 ms. Serve goes on to the next command
            // meanwhile, and the notify lets Later reconsider which answer is due first.
            case Misbehaviour::AnswerLate: {
                const auto due =
                    Clock::now() + std::chrono::milliseconds(Random(2 * m_waitUnitMs + 1));
                std::lock_guard<std::mutex> lock(c->mutex);
                c->later.emplace_back(due, std::move(answer));
                c->cv.notify_all();
                break;
            }
            case Misbehaviour::OutOfOrder: {
                std::vector<std::vector<uint8_t>> out;
                {
                    std::lock_guard<std::mutex> lock(c->mutex);
                    auto& held = c->held[h.sessionId];
                    held.push_back(std::move(answer));
                    // The registration answer goes out at once. After that, answer A is held until
                    // B arrives, and then B and A are sent. An odd last answer stays held.
                    if (held.size() >= 2 || h.commandId == INITIALIZE_PROXY) {
                        out.assign(held.rbegin(), held.rend());
                        held.clear();
                    }
                }
                // Sent after the lock is released, because Write takes the same mutex.
                for (const auto& a : out)
                    c->Write(a);
                break;
            }
            // After registration, one command in three ends the channel, and with it every other
            // session on it.
            case Misbehaviour::DropChannel:
                if (h.commandId != INITIALIZE_PROXY && Random(3) == 0) {
                    Count("channel dropped");
                    if (Random(2) == 0) {
                        // Half an answer, then gone.
                        std::lock_guard<std::mutex> lock(c->mutex);
                        WriteAll(c->fd, answer.data(), 10);
                    }
                    c->Drop();
                    return;
                }
                c->Write(answer);
                break;
            // None and the faults that concern only the AV connection: their commands are answered
            // normally here.
            default:
                c->Write(answer);
                break;
        }
    }
    c->Drop();
}

// Runs until the channel is dropped, the server closes the stream or a reset is due. Outside the
// reset path it returns without closing fd, which stays in m_avFds for EndRound to close.
void SoakClient::ConnectAv(std::shared_ptr<Connection> c, Misbehaviour m, int32_t sessionId,
                           std::string address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_avFds.push_back(fd);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return;
    Count(std::string("av ") + MisbehaviourName(m));
    auto ended = [&] {
        std::lock_guard<std::mutex> lock(c->mutex);
        return c->closed;
    };
    std::vector<uint8_t> buf(1 << 16);
    const uint32_t resetAfter = 1 + Random(200000);
    const auto pauseEnd = Clock::now() + std::chrono::milliseconds(Random(3 * m_waitUnitMs + 1));
    uint64_t got = 0;
    std::vector<uint8_t> head;  // the AV header being read
    uint64_t skip = 0;          // payload bytes left of the current packet
    while (!ended() && !m_stop.load()) {
        pollfd p{fd, POLLIN, 0};
        // The short timeout lets the loop notice a dropped channel even when no data comes.
        if (poll(&p, 1, 10) <= 0)
            continue;
        // The connection stays open but unread, so the socket buffers fill and TCP flow control
        // holds the sender back.
        if (m == Misbehaviour::StopReading)
            continue;
        if (m == Misbehaviour::PauseReading && Clock::now() < pauseEnd) {
            // Unread data makes poll return at once, so without the sleep the pause would spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // Caps the read so that got stops exactly at resetAfter. With 100000 and full reads, that
        // is 65536 bytes and then 34464. The cap is never 0 here, because reaching resetAfter ends
        // the loop below.
        const size_t want = m == Misbehaviour::ResetMidPacket
                                ? std::min<size_t>(buf.size(), resetAfter - got)
                                : buf.size();
        const ssize_t r = recv(fd, buf.data(), want, 0);
        if (r <= 0)
            return;
        got += static_cast<uint64_t>(r);
        if (m == Misbehaviour::None) {
            m_avBytes.fetch_add(static_cast<uint64_t>(r));
            // Follows the packets; the end of the stream has been played once it is read.
            for (ssize_t i = 0; i < r;) {
                // Packets may be split anywhere between reads, so skip and head live outside the
                // read loop. With 100 payload bytes left and 40 received, 60 carry over to the
                // next read.
                if (skip > 0) {
                    const auto n = std::min<uint64_t>(skip, static_cast<uint64_t>(r - i));
                    skip -= n;
                    i += static_cast<ssize_t>(n);
                    continue;
                }
                head.push_back(buf[static_cast<size_t>(i++)]);
                if (head.size() < kMmrAvHeaderSize)
                    continue;
                const MmrAvHeader ah = MmrAvHeader::Decode(head.data());
                head.clear();
                skip = static_cast<uint64_t>(std::max(ah.payloadLength, 0));
                if (ah.packetType == END_OF_STREAM) {
                    // Sent as soon as the header is decoded, before any payload of that packet is
                    // skipped.
                    c->Write(MmrEncodeResultMessage(CLIENT_END_OF_STREAM, sessionId, 0));
                    Count("end of stream played");
                }
            }
        }
        // resetAfter lies between 1 and 200000, so the cut can fall in a header or a payload. A
        // shorter stream ends without a reset.
        if (m == Misbehaviour::ResetMidPacket && got >= resetAfter) {
            // Closed here with a zero linger: the server gets a reset in mid-packet.
            const linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_avFds.erase(std::find(m_avFds.begin(), m_avFds.end(), fd));
                close(fd);
            }
            Count("av reset");
            return;
        }
    }
}

}  // namespace mmr::soak
