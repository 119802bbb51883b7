// Where the channel reader hands each result to the sender that waits for it: one mutex,
// one list of waiting senders, each matched by (command id, session id). A result that no
// sender waits for is dropped, so a late or stray answer can never be taken for another
// command's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <set>

#include "netserver/records.h"

namespace mmr {

class MmrResultMailbox {
public:
    using Clock = std::chrono::steady_clock;

    enum class Outcome {
        Delivered,    // the matching result is in the waiter
        TimedOut,     // the deadline passed
        ReaderEnded,  // nothing can deliver a result any more
        Cancelled,    // the session is being destroyed
        Closed,       // the channel is closed
    };

    // One sender's wait; lives on the sender's stack from Expect to Wait or Withdraw.
    struct Waiter {
        int32_t commandId = 0;
        int32_t sessionId = 0;
        MmrResult result;  // filled by Deliver; guarded by the mailbox's mutex until then
        bool delivered = false;
        bool cancelled = false;
        Clock::time_point readyAt;  // when Deliver filled it; guarded like result
        // Mirrors delivered for the short spin that precedes a blocking wait.
        std::atomic<bool> ready{false};
    };

    // Registers a wait before the command is written, so that its answer finds it.
    void Expect(Waiter* waiter);
    // Takes a wait back (the command could not be written).
    void Withdraw(Waiter* waiter);
    // Waits until the result comes, the deadline passes (none: no limit), the session is
    // cancelled or the channel closes; the waiter is withdrawn in every case.
    Outcome Wait(Waiter* waiter, std::optional<Clock::time_point> deadline);

    // A command has been written: results may be matched from now on.
    void CommandWritten();
    // The reader's side: hands a result to the first sender that waits for its (command id,
    // session id). Holds a result back until some command has been written, as the client
    // cannot answer before; false when nobody waits for it (dropped) or on close.
    bool Deliver(const MmrResultHeader& header, std::vector<uint8_t> payload);

    // Ends the waits of a session, now and later, until Revive.
    void CancelSession(int32_t sessionId);
    void Revive(int32_t sessionId);
    // The reader has stopped: waits without a deadline end.
    void ReaderEnded();
    // Ends every wait, now and later.
    void Close();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::list<Waiter*> m_waiters;   // guarded by m_mutex, in the order of Expect
    std::set<int32_t> m_cancelled;  // guarded by m_mutex
    bool m_commandWritten = false;  // guarded by m_mutex
    bool m_readerEnded = false;     // guarded by m_mutex
    bool m_closed = false;          // guarded by m_mutex
    // How long recent answers took from the start of their wait: sets the spin.
    std::atomic<int64_t> m_answerNs{0};
};

}  // namespace mmr
