/*
 * Pairs results from the reader thread with senders blocked on them. A sender calls Expect, writes
 * its command, then calls Wait; the reader calls Deliver, which fills the matching waiter and
 * unlinks it under the mutex. Senders and the reader sleep on one condition variable, so each
 * change that can end a wait uses notify_all and every sleeper rechecks its own predicate.
 */
#include "netserver/mailbox.h"

#include <algorithm>
#include <thread>

namespace mmr {

namespace {
// A command's answer usually comes within microseconds of the write: look for it a little
// before sleeping, which saves a full thread wake-up on every round trip.
constexpr auto kSpin = std::chrono::microseconds(50);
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
    const auto spinEnd = Clock::now() + kSpin;
    // The spin sees delivery only: a cancel or close does not set ready and is noticed under the
    // lock, at most about 50 microseconds later.
    while (!waiter->ready.load(std::memory_order_acquire) && Clock::now() < spinEnd)
        std::this_thread::yield();
    // Needed even after a successful spin: once the lock is held, Deliver has finished with the
    // waiter, which may then leave the sender's stack.
    std::unique_lock<std::mutex> lock(m_mutex);
    auto ended = [&] {
        return waiter->delivered || waiter->cancelled || m_closed || m_readerEnded;
    };
    bool done = true;
    if (deadline)
        done = m_cv.wait_until(lock, *deadline, ended);
    else
        m_cv.wait(lock, ended);
    // Does nothing after a delivery, which already unlinked the waiter; in the other cases it
    // keeps a dangling pointer out of the list.
    m_waiters.remove(waiter);
    // The order sets priority: a result that arrived wins over a cancel, close or expired
    // deadline. With done true and none of the earlier cases, only m_readerEnded can have ended
    // the wait.
    if (waiter->delivered)
        return Outcome::Delivered;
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
    // Two waiters with equal ids are served in the order of Expect, one result each.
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
    // Stored after the result is filled; the release pairs with the acquire load in Wait's spin.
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
