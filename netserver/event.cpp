#include "netserver/event.h"

#include <chrono>

namespace mmr {

bool MmrEvent::Set() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return false;
        m_signaled = true;
    }
    m_cv.notify_one();
    return true;
}

MmrEvent::WaitResult MmrEvent::Wait(uint32_t ms, bool endOnAbort) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto done = [&] { return m_signaled || m_closed || (endOnAbort && m_aborted); };
    if (ms == 0xFFFFFFFFu) {
        m_cv.wait(lock, done);
    } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(ms), done)) {
        return WaitResult::TimedOut;
    }
    if (m_closed || (endOnAbort && m_aborted && !m_signaled))
        return WaitResult::Failed;
    m_signaled = false;
    return WaitResult::Signaled;
}

void MmrEvent::Abort() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_aborted = true;
    }
    m_cv.notify_all();
}

void MmrEvent::Close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_cv.notify_all();
}

void MmrEvent::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signaled = false;
    m_aborted = false;
    m_closed = false;
}

}  // namespace mmr
