/*
 * Keeps the events that filters send until the application reads them, and merges the renderers'
 * separate completions into one. Notify counts or queues, PostLocked appends and sets the event
 * handle, and GetEvent takes from the front. WaitForCompletion watches the completion code and not
 * the queue, so reading events does not disturb it. One mutex guards the shared state, and one
 * condition variable wakes both kinds of waiter. Completions count only between StartCounting and
 * StopCounting.
 */
#include "platform/host/graph/graph_events.h"

#include "platform/os/trace.h"

namespace mmr::host {

GraphEventQueue::GraphEventQueue() = default;

bool GraphEventQueue::WaitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                 LONG msTimeout, const std::function<bool()>& ready) {
    // A timeout of 0 comes back at once with whatever ready() says. The mutex is free while the
    // thread sleeps, so Notify can get in.
    if (msTimeout < 0 || static_cast<DWORD>(msTimeout) == INFINITE) {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(msTimeout), ready);
}

void GraphEventQueue::PostLocked(LONG code, LONG_PTR param1, LONG_PTR param2) {
    if ((m_notifyFlags & AM_MEDIAEVENT_NONOTIFY) != 0)
        return;
    if (m_queue.size() >= kMaxQueued) {
        MmrTrace("graph event queue full: event 0x%X dropped\n", static_cast<unsigned>(code));
        return;
    }
    m_queue.push_back({code, param1, param2});
    m_hasEvents.Set();
}

void GraphEventQueue::Notify(LONG code, LONG_PTR param1, LONG_PTR param2) {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (code == EC_COMPLETE && m_defaultComplete) {
        if (!m_counting || m_completionCode != 0)
            return;  // stopped, or already completed since the last start
        // With 2 renderers the first completion makes 1 and ends here; the second makes 2 and goes
        // on. The code is set before the post, so WaitForCompletion ends even when the queue is
        // full or switched off.
        if (++m_completions < m_renderers)
            return;
        m_completionCode = EC_COMPLETE;
        PostLocked(EC_COMPLETE, param1, 0);
    } else {
        // The first abort sticks: completions after it are ignored until StartCounting or
        // StopCounting clears the code.
        if ((code == EC_ERRORABORT || code == EC_USERABORT) && m_completionCode == 0)
            m_completionCode = code;
        PostLocked(code, param1, param2);
    }
    m_changed.notify_all();
}

void GraphEventQueue::StartCounting(int renderers) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_counting = true;
    m_renderers = renderers;
    m_completions = 0;
    m_completionCode = 0;
}

void GraphEventQueue::StopCounting() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_counting = false;
    m_completions = 0;
    m_completionCode = 0;
    // Wakes WaitForCompletion, which then finds no code and reports the wrong state.
    m_changed.notify_all();
}

HRESULT GraphEventQueue::GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG msTimeout) {
    if (code == nullptr || param1 == nullptr || param2 == nullptr)
        return E_POINTER;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!WaitLocked(lock, m_changed, msTimeout, [this] { return !m_queue.empty(); })) {
        *code = 0;
        *param1 = *param2 = 0;
        return E_ABORT;
    }
    const Event e = m_queue.front();
    m_queue.pop_front();
    // Reset under the mutex, or an event posted in between could leave the handle unset with an
    // event waiting.
    if (m_queue.empty())
        m_hasEvents.Reset();
    *code = e.code;
    *param1 = e.param1;
    *param2 = e.param2;
    return S_OK;
}

HRESULT GraphEventQueue::WaitForCompletion(LONG msTimeout, LONG* evCode) {
    CheckPointer(evCode, E_POINTER);
    std::unique_lock<std::mutex> lock(m_mutex);
    *evCode = 0;
    if (!m_counting)
        return VFW_E_WRONG_STATE;
    bool done = WaitLocked(lock, m_changed, msTimeout,
                           [this] { return m_completionCode != 0 || !m_counting; });
    if (!done)
        return E_ABORT;
    if (m_completionCode == 0)
        return VFW_E_WRONG_STATE;  // stopped while waiting
    *evCode = m_completionCode;
    return S_OK;
}

HRESULT GraphEventQueue::CancelDefaultHandling(LONG code) {
    if (code != EC_COMPLETE)
        return S_FALSE;  // no other event has default handling here
    std::lock_guard<std::mutex> hold(m_mutex);
    // From here on EC_COMPLETE is queued as it comes and no longer sets the completion code.
    m_defaultComplete = false;
    return S_OK;
}

HRESULT GraphEventQueue::RestoreDefaultHandling(LONG code) {
    if (code != EC_COMPLETE)
        return S_FALSE;
    std::lock_guard<std::mutex> hold(m_mutex);
    m_defaultComplete = true;
    return S_OK;
}

void GraphEventQueue::SetNotifyFlags(LONG flags) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_notifyFlags = flags;
    // Only unread events go; counting carries on.
    if ((flags & AM_MEDIAEVENT_NONOTIFY) != 0) {
        m_queue.clear();
        m_hasEvents.Reset();
    }
}

LONG GraphEventQueue::GetNotifyFlags() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_notifyFlags;
}

}  // namespace mmr::host
