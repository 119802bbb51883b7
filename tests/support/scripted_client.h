// A thin client for tests that behaves like a real one where the reference client does not:
// it listens on the channel endpoint and connects the AV link over TCP as a real client
// does, on threads of its own, and can stop reading while paused, freeze, read at a set rate
// and answer END_OF_STREAM at once, late, on the test's word or never. Everything it
// receives is kept in arrival order for the test to read back.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netserver/records.h"

namespace mmr::test {

struct ClientBehaviour {
    // A client whose buffer is full while paused: it reads no AV data from PAUSE until RUN,
    // STOP or BEGINFLUSH (it drops its buffer for the last two).
    bool stopReadingWhilePaused = false;
    enum class EndAnswer { AtOnce, Late, OnRelease, Never };
    EndAnswer endAnswer = EndAnswer::AtOnce;
    int endAnswerDelayMs = 0;        // Late: message 16 this long after END_OF_STREAM came
    int64_t readBytesPerSecond = 0;  // 0: as fast as the connection gives
    int receiveBuffer = 0;           // SO_RCVBUF of the AV socket before it connects; 0: default
};

// One thing the client received: a command on the channel or a packet on an AV link.
struct ClientRecord {
    bool isCommand = false;
    int32_t id = 0;  // command id, or AV packet type
    int32_t session = 0;
    std::vector<uint8_t> payload;  // the command's payload, or the packet's
    MmrAvHeader av;                // packets only
    const char* Name() const;
};

class ScriptedClient {
public:
    // Listens on <channelDir>/MMRVDX at once.
    ScriptedClient(const std::string& channelDir, ClientBehaviour behaviour);
    ~ScriptedClient();  // closes every connection and joins every thread
    ScriptedClient(const ScriptedClient&) = delete;
    ScriptedClient& operator=(const ScriptedClient&) = delete;

    bool Listening() const { return listen_fd_ >= 0; }

    // Stops reading every AV link (a frozen client), and reads again.
    void Freeze();
    void Thaw();
    // Sends the message 16 answers held by EndAnswer::OnRelease.
    void ReleaseEndAnswers();
    int HeldEndAnswers();
    bool WaitForHeldEndAnswers(int n, int ms = 20000);

    std::vector<ClientRecord> Records();
    int Count(bool command, int32_t id);
    // Names of the records that pass `keep`, in arrival order, joined by spaces.
    std::string Sequence(const std::function<bool(const ClientRecord&)>& keep);
    // Waits (bounded) until `pred` holds for the records so far.
    bool WaitFor(const std::function<bool(const std::vector<ClientRecord>&)>& pred, int ms = 20000);
    bool WaitForCount(bool command, int32_t id, int n, int ms = 20000);

    // Whether an AV link is not reading now (frozen, or paused with a full buffer).
    bool AvReadingStopped();
    // Waits (bounded) until an AV link has stopped reading: a freeze takes effect only once
    // the reader is back from the read it is in.
    bool WaitForReadingStopped(int ms = 20000);

private:
    bool ReadingStoppedLocked();  // under mutex_
    struct Channel;
    struct AvLink;

    void AcceptLoop();
    void ChannelLoop(Channel* ch);
    void AvLoop(AvLink* link);
    void Answer(Channel* ch, int32_t id, int32_t session, int32_t status,
                const std::vector<uint8_t>& payload = {});
    void SendEndOfStream(int32_t session);
    void LateAnswerLoop();
    void Add(ClientRecord r);
    bool MayRead();  // mutex_ held

    const ClientBehaviour behaviour_;
    std::string path_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ClientRecord> records_;            // guarded by mutex_
    std::vector<std::unique_ptr<Channel>> chans_;  // guarded by mutex_
    std::vector<std::unique_ptr<AvLink>> links_;   // guarded by mutex_
    bool frozen_ = false;                          // guarded by mutex_
    bool paused_ = false;                          // guarded by mutex_
    bool stopping_ = false;                        // guarded by mutex_
    std::vector<int32_t> held_;                    // guarded by mutex_: sessions owed a message 16
    std::vector<std::pair<std::chrono::steady_clock::time_point, int32_t>> late_;  // mutex_

    std::thread accept_;
    std::thread late_thread_;
};

// Waits (bounded) until a thread of this process (thread `tid`, or any when it is 0) sleeps
// in system call `number`; false when none did within `ms`.
constexpr int kSyscallSendmsg = 46;  // x86-64
constexpr int kSyscallFutex = 202;
bool WaitForThreadInSyscall(int number, pid_t tid, int ms);

// Only the AV link's sender uses sendmsg: a thread sleeping in it is a send blocked on a
// client that does not read.
inline bool WaitForBlockedAvSend(int ms = 20000) {
    return WaitForThreadInSyscall(kSyscallSendmsg, 0, ms);
}

}  // namespace mmr::test
