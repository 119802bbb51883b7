// The auto-reset events that meet the sender and the channel reader: one Set lets one
// wait through. Unlike a bare Win32 event an MmrEvent can be aborted or closed, so a
// thread blocked on it is woken when the reader stops or the channel goes away.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace mmr {

class MmrEvent {
public:
    enum class WaitResult { Signaled, TimedOut, Failed };

    // false when the event is closed (the SetEvent failure of a closed handle).
    bool Set();
    // Waits up to `ms` (0xFFFFFFFF: without limit). Fails when the event is closed, and
    // when it has been aborted and `endOnAbort` is set.
    WaitResult Wait(uint32_t ms, bool endOnAbort = false);
    // Ends the waits that asked for it (the reader has stopped; nothing will be signalled).
    void Abort();
    // Ends every wait, now and later, until Reset.
    void Close();
    // Back to open and not set.
    void Reset();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Mirrors m_signaled and m_closed for the short spin that precedes a blocking wait.
    std::atomic<bool> m_hint{false};
    bool m_signaled = false;  // guarded by m_mutex
    bool m_aborted = false;   // guarded by m_mutex
    bool m_closed = false;    // guarded by m_mutex
};

}  // namespace mmr
