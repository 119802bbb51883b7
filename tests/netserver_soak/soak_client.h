// A thin client that misbehaves at random, for the soak: it listens on the channel endpoint
// of its directory and on each new channel picks, for every session it sees registered, one
// way to go wrong (or none). Real Unix socket for the channel, real TCP for the AV data.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace mmr::soak {

enum class Misbehaviour {
    None,
    NeverAnswer,     // no answer to this session's commands (INITIALIZE_PROXY now and then)
    AnswerLate,      // answers after a random delay, often past the command's limit
    OutOfOrder,      // holds answers back and sends them in reverse order
    NeverConnect,    // answers CONNECT_SOCKET but never opens the AV connection
    StopReading,     // opens the AV connection and never reads it
    PauseReading,    // stops reading the AV connection for a while, then reads on
    ResetMidPacket,  // reads part of the AV data, then resets the connection (SO_LINGER 0)
    DropChannel,     // drops the whole channel in the middle of one of its commands
    kCount,
};

const char* MisbehaviourName(Misbehaviour m);

class SoakClient {
public:
    // Listens on <dir>/MMRVDX. `waitUnitMs` is the server's 8 s wait as scaled in this run,
    // so that late answers land around it.
    SoakClient(const std::string& dir, uint32_t seed, int waitUnitMs);
    ~SoakClient();

    // From now on every session is served well (the well-behaved client after the soak).
    void BehaveFromNowOn();
    // Ends every channel and AV connection of the round and joins their threads; only the
    // listener stays.
    void EndRound();

    // What was seen, for the report.
    std::map<std::string, int> Counts();
    // Bytes read on AV connections served well, and messages 16 sent.
    uint64_t AvBytes() const { return m_avBytes.load(); }

private:
    struct Connection;
    void Listen();
    void Serve(std::shared_ptr<Connection> c);
    void ConnectAv(std::shared_ptr<Connection> c, Misbehaviour m, int32_t sessionId,
                   std::string address, int port);
    void Count(const std::string& what);
    uint32_t Random(uint32_t n);  // 0..n-1

    std::string m_path;
    int m_listen = -1;
    int m_waitUnitMs;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_behave{false};
    std::atomic<uint64_t> m_avBytes{0};
    std::thread m_listener;

    std::mutex m_mutex;
    std::mt19937 m_rng;                                      // guarded by m_mutex
    std::vector<std::shared_ptr<Connection>> m_connections;  // guarded by m_mutex
    std::vector<std::thread> m_threads;                      // guarded by m_mutex
    std::vector<int> m_avFds;                                // guarded by m_mutex
    std::map<std::string, int> m_counts;                     // guarded by m_mutex
};

}  // namespace mmr::soak
