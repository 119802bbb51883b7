// The client side of the command channel as the fuzz input plays it: a channel provider
// whose channels deliver what the script says the client sends, in step with the records
// the server writes, so that answers meet the commands they answer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netserver/channel/channel.h"
#include "netserver/records.h"

namespace mmr::fuzz {

// Reads the script front to back; past its end every read gives zeros.
class Script {
public:
    Script(const uint8_t* data, size_t size) : m_p(data), m_n(size) {}
    bool Empty() const { return m_n == 0; }
    uint8_t Byte();
    int32_t Int32();
    std::vector<uint8_t> Bytes(size_t n);

private:
    const uint8_t* m_p;
    size_t m_n;
};

// One message (or stray bytes) the client sends.
struct Piece {
    enum Kind { Answer, Previous, Message16, Raw };
    Kind kind = Answer;
    int32_t commandId = 0;  // Answer with an id of its own (a wrong or unknown one)
    bool ownCommandId = false;
    int32_t sessionDelta = 0;  // Answer: session id off by this much
    int32_t sessionId = 0;     // Message16 with a session id of its own
    bool ownSessionId = false;
    int32_t status = 0;
    bool ownLength = false;  // the header announces `length`, not the payload's size
    int32_t length = 0;
    std::vector<uint8_t> bytes;  // payload, or the raw bytes
};

// What the client sends in answer to one record; read from the script.
using Plan = std::vector<Piece>;
Plan ReadPlan(Script& s);

// A result message the client sent with a header that tells the truth.
struct SentMessage {
    int32_t commandId;
    int32_t sessionId;
    int32_t status;
    std::vector<uint8_t> payload;
};

class ScriptedClient : public MmrChannelProvider {
public:
    enum class ReadEnd { Open, Eof, Error, InvalidHandle };

    bool CurrentSession(std::string* session) override;
    std::unique_ptr<MmrChannel> Open(const std::string& session, const char* name,
                                     std::string* error) override;

    // The client's answer to the next record the server writes (on whichever channel).
    void AnswerNextWrite(Plan plan);
    // The client sends now, unasked, on the newest channel.
    void SendNow(const Plan& plan);
    // The newest channel: its client stops (the server reads what is left, then `end`), or
    // its writes start or stop failing.
    void EndReads(ReadEnd end);
    void FailWrites(bool fail);

    int OpenCount();
    int LiveChannels();
    int Writes();
    // Whether every message so far had a truthful header (so contents can be checked).
    bool Framed();
    // Whether a result with these fields was sent; a Message16 with this payload was sent
    // for this session, after the one matched last.
    bool WasSent(int32_t commandId, int32_t sessionId, int32_t status,
                 const std::vector<uint8_t>& payload);
    bool TakeMessage16(int32_t sessionId, const uint8_t* payload, int32_t length);

private:
    struct Channel;
    friend struct Channel;
    void Emit(Channel& c, const Plan& plan, const MmrCommandHeader& current);  // under m_mutex
    void OnWrite(Channel& c, const uint8_t* data, size_t length);              // under m_mutex

    std::mutex m_mutex;
    std::condition_variable m_cv;
    Channel* m_newest = nullptr;           // guarded by m_mutex; alive while it is live
    int m_opened = 0;                      // guarded by m_mutex
    int m_live = 0;                        // guarded by m_mutex
    int m_writes = 0;                      // guarded by m_mutex
    bool m_answerSet = false;              // guarded by m_mutex
    Plan m_answer;                         // guarded by m_mutex
    MmrCommandHeader m_previous;           // guarded by m_mutex: the record written before the last
    MmrCommandHeader m_last;               // guarded by m_mutex
    bool m_framed = true;                  // guarded by m_mutex
    std::vector<SentMessage> m_results;    // guarded by m_mutex
    std::deque<SentMessage> m_messages16;  // guarded by m_mutex
};

}  // namespace mmr::fuzz
