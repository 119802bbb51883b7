#include "netserver/mailbox.h"

#include <algorithm>
#include <thread>

namespace mmr {

namespace {
// A sender looks for its answer a little before it sleeps: the answer then costs no thread
// wake-up on top of the reader's. The look lasts as long as recent answers took (a quarter
// more), when that is at most kSpinMax; a client that answers slower is waited for asleep
// at once, so no CPU goes to spinning on it. Until an answer has been timed, kSpinFirst.
constexpr auto kSpinFirst = std::chrono::microseconds(50);
constexpr auto kSpinMax = std::chrono::microseconds(250);
}  // namespace

void MmrResultMailbox::Expect(Waiter* waiter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    waiter->delivered = false;
    waiter->ready.store(false, std::memory_order_relaxed);
    // For a session cancelled earlier, Wait's predicate is then true at once and no new wait can
    // block on it.
    waiter->cancelled = m_cancelled.count(waiter->sessionId) != 0;
    m_waiters.push_back(waiter);
}

void MmrResultMailbox::Withdraw(Waiter* waiter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waiters.remove(waiter);
}

MmrResultMailbox::Outcome MmrResultMailbox::Wait(Waiter* waiter,
                                                 std::optional<Clock::time_point> deadline) {
    const auto start = Clock::now();
    const auto typical = std::chrono::nanoseconds(m_answerNs.load(std::memory_order_relaxed));
    const auto spin = typical.count() == 0  ? std::chrono::nanoseconds(kSpinFirst)
                      : typical <= kSpinMax ? typical + typical / 4
                                            : std::chrono::nanoseconds(0);
    const auto spinEnd = start + spin;
    while (!waiter->ready.load(std::memory_order_acquire) && Clock::now() < spinEnd)
        std::this_thread::yield();
    std::unique_lock<std::mutex> lock(m_mutex);
    auto ended = [&] {
        return waiter->delivered || waiter->cancelled || m_closed || m_readerEnded;
    };
    bool done = true;
    if (deadline)
        done = m_cv.wait_until(lock, *deadline, ended);
    else
        m_cv.wait(lock, ended);
    m_waiters.remove(waiter);
    if (waiter->delivered) {
        // A moving average over about eight answers, so one slow answer moves it little.
        const int64_t took =
            std::chrono::duration_cast<std::chrono::nanoseconds>(waiter->readyAt - start).count();
        const int64_t was = m_answerNs.load(std::memory_order_relaxed);
        m_answerNs.store(was == 0 ? took : was + (took - was) / 8, std::memory_order_relaxed);
        return Outcome::Delivered;
    }
    if (waiter->cancelled)
        return Outcome::Cancelled;
    if (m_closed)
        return Outcome::Closed;
    if (!done)
        return Outcome::TimedOut;
    return Outcome::ReaderEnded;
}

void MmrResultMailbox::CommandWritten() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_commandWritten) {
        m_commandWritten = true;
        m_cv.notify_all();
    }
}

bool MmrResultMailbox::Deliver(const MmrResultHeader& header, std::vector<uint8_t> payload) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return m_commandWritten || m_closed; });
    if (m_closed)
        return false;
    const auto it = std::find_if(m_waiters.begin(), m_waiters.end(), [&](const Waiter* w) {
        return !w->delivered && !w->cancelled && w->commandId == header.commandId &&
               w->sessionId == header.sessionId;
    });
    if (it == m_waiters.end())
        return false;
    Waiter* w = *it;
    w->result.commandId = header.commandId;
    w->result.reserved = header.reserved;
    w->result.sessionId = header.sessionId;
    w->result.status = header.status;
    w->result.payloadLength = header.payloadLength;
    w->result.payload = std::move(payload);
    w->delivered = true;
    w->readyAt = Clock::now();
    w->ready.store(true, std::memory_order_release);
    m_waiters.erase(it);
    m_cv.notify_all();
    return true;
}

void MmrResultMailbox::CancelSession(int32_t sessionId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled.insert(sessionId);
    for (Waiter* w : m_waiters) {
        if (w->sessionId == sessionId)
            w->cancelled = true;
    }
    m_cv.notify_all();
}

void MmrResultMailbox::Revive(int32_t sessionId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Affects later Expect calls only; waiters already marked stay cancelled.
    m_cancelled.erase(sessionId);
}

void MmrResultMailbox::ReaderEnded() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readerEnded = true;
    m_cv.notify_all();
}

void MmrResultMailbox::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    m_cv.notify_all();
}

}  // namespace mmr
