// The kit's threads, locks and events: CCritSec, CAutoLock, CAMEvent and CAMThread in the
// platform kit's shape, built on standard C++ so both builds share one implementation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/com/wintypes.h"

#ifndef INFINITE
#define INFINITE 0xFFFFFFFF
#endif

// A re-entrant lock: the same thread may take it again; each Lock needs its Unlock.
class CCritSec {
public:
    CCritSec() = default;
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

    void Lock();
    void Unlock();

    // BasicLockable, so std::lock_guard / std::unique_lock / condition_variable_any work too.
    void lock() { Lock(); }
    void unlock() { Unlock(); }
    bool try_lock();

    // True when the calling thread holds the lock (for CritCheckIn assertions).
    bool IsHeldByCurrentThread() const;

private:
    std::recursive_mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};  // written only by the holder of m_mutex
    DWORD m_lockCount = 0;                   // guarded by m_mutex
};

// Whether the calling thread holds / does not hold the lock; for assertions.
BOOL CritCheckIn(const CCritSec* pcCrit);
BOOL CritCheckIn(const CCritSec& rcCrit);
BOOL CritCheckOut(const CCritSec* pcCrit);
BOOL CritCheckOut(const CCritSec& rcCrit);

// Holds a CCritSec for the scope of the object.
class CAutoLock {
public:
    explicit CAutoLock(CCritSec* plock) : m_pLock(plock) { m_pLock->Lock(); }
    ~CAutoLock() { m_pLock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

protected:
    CCritSec* m_pLock;
};

#ifndef _WIN32
namespace mmr::kit {

// A waitable object that may be named by a HANDLE on the host: the kit's events and
// semaphores. Code that is handed a HANDLE to signal (reference clock advises) goes through
// SignalHandle, which refuses anything that is not a live one of these.
class SyncHandleTarget {
public:
    SyncHandleTarget();
    virtual ~SyncHandleTarget();
    SyncHandleTarget(const SyncHandleTarget&) = delete;
    SyncHandleTarget& operator=(const SyncHandleTarget&) = delete;

    HANDLE Handle() const { return const_cast<SyncHandleTarget*>(this); }
    // Event: set it (count is ignored). Semaphore: release `count`; false if that would pass
    // the maximum.
    virtual bool Signal(LONG count) = 0;

protected:
    // Stops SignalHandle from reaching this object; the most derived destructor calls it
    // first, before its members go, and waits for a signal in progress to finish.
    void Retire();
};

// Signals the object a HANDLE names: the host's SetEvent / ReleaseSemaphore. false for a
// handle that names no live kit event or semaphore.
bool SignalHandle(HANDLE h, LONG count);

}  // namespace mmr::kit
#endif

// An event, auto-reset (the default: one Wait consumes a Set) or manual-reset (stays set
// until Reset).
class CAMEvent
#ifndef _WIN32
    : public mmr::kit::SyncHandleTarget
#endif
{
public:
    explicit CAMEvent(BOOL fManualReset = FALSE, HRESULT* phr = nullptr);
    CAMEvent(const CAMEvent&) = delete;
    CAMEvent& operator=(const CAMEvent&) = delete;
#ifdef _WIN32
    ~CAMEvent() = default;
#else
    ~CAMEvent() override;
    operator HANDLE() const {
        return Handle();
    }
    bool Signal(LONG) override {
        Set();
        return true;
    }
#endif

    void Set();
    void Reset();
    // TRUE when the event was (or became) set within dwTimeout ms; INFINITE waits for ever.
    BOOL Wait(DWORD dwTimeout = INFINITE);
    // TRUE when set now; an auto-reset event is consumed.
    BOOL Check() {
        return Wait(0);
    }

private:
    const bool m_manualReset;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_signalled = false;  // guarded by m_mutex
};

#ifndef _WIN32
// A counting semaphore a HANDLE can name on the host (periodic clock advises release one).
class CAMSemaphore : public mmr::kit::SyncHandleTarget {
public:
    CAMSemaphore(LONG initialCount, LONG maximumCount);
    ~CAMSemaphore() override;
    operator HANDLE() const { return Handle(); }
    bool Signal(LONG count) override;
    // TRUE when a count was taken within dwTimeout ms.
    BOOL Wait(DWORD dwTimeout = INFINITE);

private:
    const LONG m_maximum;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    LONG m_count;  // guarded by m_mutex
};
#endif

// A worker thread that takes requests from one caller at a time: CallWorker posts a request
// and waits for the worker's Reply; the worker takes requests with GetRequest/CheckRequest.
// Subclasses implement ThreadProc; the owner ends the thread (by a request the ThreadProc
// obeys) and then calls Close.
class CAMThread {
public:
    explicit CAMThread(HRESULT* phr = nullptr);
    virtual ~CAMThread();
    CAMThread(const CAMThread&) = delete;
    CAMThread& operator=(const CAMThread&) = delete;

    CCritSec m_AccessLock;  // serialises CallWorker callers
    CCritSec m_WorkerLock;  // for the worker's own use while it acts on a request

    // Starts the thread; FALSE when one exists already (also one that ended but was not
    // closed) or it cannot be started.
    BOOL Create();
    // Waits for the thread to end and releases it. Called on the worker itself it does
    // nothing (a thread cannot wait for its own end).
    void Close();
    BOOL ThreadExists() const;

    // Posts dwParam and waits for the reply. (DWORD)E_FAIL when there is no thread, or the
    // thread ends without replying.
    DWORD CallWorker(DWORD dwParam);

    // Worker side: waits for a request and gives its parameter. A request stays pending
    // until it is answered, so GetRequest after CheckRequest returns the same one.
    DWORD GetRequest();
    // Worker side: TRUE (with the parameter in *pParam if given) when a request is pending.
    BOOL CheckRequest(DWORD* pParam);
    // Worker side: answers the pending request and releases its caller.
    void Reply(DWORD dwReturnVal);
    // The parameter of the last request posted.
    DWORD GetRequestParam() const;

    // Initialises COM on the worker (Windows); S_FALSE where there is nothing to do.
    static HRESULT CoInitializeHelper();

protected:
    // The worker's body; its return value ends the thread.
    virtual DWORD ThreadProc() = 0;

private:
    void ThreadMain();
    bool IsWorker() const;

    std::thread m_thread;  // touched by the owner only (Create, Close)
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_hasThread = false;       // guarded by m_mutex
    bool m_running = false;         // guarded by m_mutex: ThreadProc has not returned
    std::thread::id m_workerId;     // guarded by m_mutex
    bool m_requestPending = false;  // guarded by m_mutex
    bool m_replyReady = false;      // guarded by m_mutex
    DWORD m_dwParam = 0;            // guarded by m_mutex
    DWORD m_dwReturnVal = 0;        // guarded by m_mutex
};
