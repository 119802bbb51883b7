// The graph manager's event queue (IMediaEventEx/IMediaEventSink behind the graph): events
// from filters on any thread, an event handle that is set while events wait, and the default
// handling of EC_COMPLETE: from the moment the graph leaves Stopped (and again after each
// seek through the graph) until it stops, completions are counted, whichever filter sends
// them, against the number of renderers, and one EC_COMPLETE goes to the application when
// the count is reached. A completion that comes while paused counts too: a source whose peer
// plays on its own may report the end at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/baseclasses/sync.h"
#include "platform/dshow/dshow.h"

namespace mmr::host {

class GraphEventQueue {
public:
    // Events kept unread at most; later ones are dropped (and traced) until there is room.
    static constexpr size_t kMaxQueued = 4096;

    GraphEventQueue();

    // Any thread, never blocks on the graph.
    void Notify(LONG code, LONG_PTR param1, LONG_PTR param2);

    // The graph starts counting completions against `renderers` (leaving Stopped, or after
    // a seek): the count and the completion seen so far are cleared.
    void StartCounting(int renderers);
    // The graph stopped: completions are no longer counted.
    void StopCounting();

    HRESULT GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG msTimeout);
    // Waits until the graph has completed (EC_COMPLETE reached the application) or aborted
    // (EC_ERRORABORT, EC_USERABORT); E_ABORT when msTimeout passes first. Events stay queued.
    HRESULT WaitForCompletion(LONG msTimeout, LONG* evCode);
    HRESULT CancelDefaultHandling(LONG code);
    HRESULT RestoreDefaultHandling(LONG code);
    void SetNotifyFlags(LONG flags);
    LONG GetNotifyFlags();
    OAEVENT EventHandle() const { return reinterpret_cast<OAEVENT>(m_hasEvents.Handle()); }

private:
    void PostLocked(LONG code, LONG_PTR param1, LONG_PTR param2);
    // Deadline for a wait of msTimeout (negative or INFINITE: none).
    static bool WaitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           LONG msTimeout, const std::function<bool()>& ready);

    struct Event {
        LONG code;
        LONG_PTR param1;
        LONG_PTR param2;
    };

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Event> m_queue;      // guarded by m_mutex
    bool m_counting = false;        // guarded by m_mutex: the graph is paused or running
    int m_renderers = 0;            // guarded by m_mutex
    int m_completions = 0;          // guarded by m_mutex
    LONG m_completionCode = 0;      // guarded by m_mutex: 0 until completed or aborted
    bool m_defaultComplete = true;  // guarded by m_mutex: EC_COMPLETE handled by counting
    LONG m_notifyFlags = 0;         // guarded by m_mutex
    CAMEvent m_hasEvents{TRUE};     // set while m_queue is not empty
};

}  // namespace mmr::host
