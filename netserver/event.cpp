/*
 * Implements an auto-reset event on a mutex and a condition variable, with an atomic hint that a
 * waiter can poll without the lock. Set, Abort and Close change their flag and raise the hint
 * under the mutex, then notify; Wait spins briefly on the hint, then decides from the flags alone.
 */
#include "netserver/event.h"

#include <chrono>
#include <thread>

namespace {
constexpr auto kSpin = std::chrono::microseconds(50);
}

namespace mmr {

bool MmrEvent::Set() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return false;
        m_signaled = true;
        m_hint.store(true, std::memory_order_release);
    }
    // One waiter is enough, because the first one through clears the signal.
    m_cv.notify_one();
    return true;
}

MmrEvent::WaitResult MmrEvent::Wait(uint32_t ms, bool endOnAbort) {
    // A command's answer usually comes within microseconds of the wait: look for it a
    // little before sleeping, which saves a full thread wake-up on every round trip.
    if (ms > 0) {
        const auto spinEnd = std::chrono::steady_clock::now() + kSpin;
        while (!m_hint.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < spinEnd)
            std::this_thread::yield();
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    auto done = [&] { return m_signaled || m_closed || (endOnAbort && m_aborted); };
    if (ms == 0xFFFFFFFFu) {
        m_cv.wait(lock, done);
    } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(ms), done)) {
        return WaitResult::TimedOut;
    }
    // Close beats a pending Set, but a Set beats Abort: an answer already signalled is still
    // taken.
    if (m_closed || (endOnAbort && m_aborted && !m_signaled))
        return WaitResult::Failed;
    m_signaled = false;
    // After an abort the hint stays up, so later waits skip the spin.
    m_hint.store(m_closed || m_aborted, std::memory_order_relaxed);
    return WaitResult::Signaled;
}

void MmrEvent::Abort() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_aborted = true;
        m_hint.store(true, std::memory_order_release);
    }
    m_cv.notify_all();
}

void MmrEvent::Close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_hint.store(true, std::memory_order_release);
    }
    m_cv.notify_all();
}

void MmrEvent::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signaled = false;
    m_aborted = false;
    m_closed = false;
    m_hint.store(false, std::memory_order_relaxed);
}

}  // namespace mmr
