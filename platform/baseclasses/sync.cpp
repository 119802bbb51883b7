#include "platform/baseclasses/sync.h"

#include "platform/os/trace.h"

#include <chrono>
#include <mutex>
#include <system_error>
#include <unordered_set>

namespace {

constexpr DWORD kCallFailed = 0x80004005;  // (DWORD)E_FAIL

// Waits on `cond` until `ready` or `timeout_ms` have passed; INFINITE waits for ever.
template <typename Pred>
bool WaitFor(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, DWORD timeout_ms,
             Pred ready) {
    if (timeout_ms == INFINITE) {
        cond.wait(lock, ready);
        return true;
    }
    return cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
}

}  // namespace

// --- CCritSec ---

void CCritSec::Lock() {
    m_mutex.lock();
    if (m_lockCount++ == 0)
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void CCritSec::Unlock() {
    if (--m_lockCount == 0)
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_mutex.unlock();
}

bool CCritSec::try_lock() {
    if (!m_mutex.try_lock())
        return false;
    if (m_lockCount++ == 0)
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

bool CCritSec::IsHeldByCurrentThread() const {
    // Only the calling thread can have stored its own id, so a relaxed read is exact here.
    return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

BOOL CritCheckIn(const CCritSec* pcCrit) {
    return pcCrit->IsHeldByCurrentThread() ? TRUE : FALSE;
}
BOOL CritCheckIn(const CCritSec& rcCrit) {
    return CritCheckIn(&rcCrit);
}
BOOL CritCheckOut(const CCritSec* pcCrit) {
    return pcCrit->IsHeldByCurrentThread() ? FALSE : TRUE;
}
BOOL CritCheckOut(const CCritSec& rcCrit) {
    return CritCheckOut(&rcCrit);
}

// --- host handles ---

#ifndef _WIN32
namespace mmr::kit {
namespace {

// The live events and semaphores, so a stale or foreign HANDLE is refused, not followed.
std::mutex& HandleMutex() {
    static std::mutex m;
    return m;
}
std::unordered_set<const SyncHandleTarget*>& LiveHandles() {
    static std::unordered_set<const SyncHandleTarget*> live;  // guarded by HandleMutex()
    return live;
}

}  // namespace

SyncHandleTarget::SyncHandleTarget() {
    std::lock_guard<std::mutex> hold(HandleMutex());
    LiveHandles().insert(this);
}

SyncHandleTarget::~SyncHandleTarget() {
    Retire();
}

void SyncHandleTarget::Retire() {
    std::lock_guard<std::mutex> hold(HandleMutex());
    LiveHandles().erase(this);
}

bool SignalHandle(HANDLE h, LONG count) {
    // Held across the call so the target cannot be destroyed while it is signalled.
    std::lock_guard<std::mutex> hold(HandleMutex());
    auto* target = static_cast<SyncHandleTarget*>(h);
    if (h == nullptr || LiveHandles().count(target) == 0)
        return false;
    return target->Signal(count);
}

}  // namespace mmr::kit
#endif

// --- CAMEvent ---

CAMEvent::CAMEvent(BOOL fManualReset, HRESULT*) : m_manualReset(fManualReset != FALSE) {}

#ifndef _WIN32
CAMEvent::~CAMEvent() {
    Retire();
}
#endif

void CAMEvent::Set() {
    // Notified under the lock: a waiter may destroy the event as soon as Wait returns.
    std::lock_guard<std::mutex> hold(m_mutex);
    m_signalled = true;
    if (m_manualReset)
        m_cond.notify_all();
    else
        m_cond.notify_one();
}

void CAMEvent::Reset() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_signalled = false;
}

BOOL CAMEvent::Wait(DWORD dwTimeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!WaitFor(m_cond, lock, dwTimeout, [this] { return m_signalled; }))
        return FALSE;
    if (!m_manualReset)
        m_signalled = false;
    return TRUE;
}

// --- CAMSemaphore ---

#ifndef _WIN32
CAMSemaphore::CAMSemaphore(LONG initialCount, LONG maximumCount)
    : m_maximum(maximumCount), m_count(initialCount) {}

bool CAMSemaphore::Signal(LONG count) {
    std::lock_guard<std::mutex> hold(m_mutex);  // notified under the lock, as CAMEvent::Set
    if (count <= 0 || count > m_maximum - m_count)
        return false;
    m_count += count;
    m_cond.notify_all();
    return true;
}

CAMSemaphore::~CAMSemaphore() {
    Retire();
}

BOOL CAMSemaphore::Wait(DWORD dwTimeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!WaitFor(m_cond, lock, dwTimeout, [this] { return m_count > 0; }))
        return FALSE;
    --m_count;
    return TRUE;
}
#endif

// --- CAMThread ---

CAMThread::CAMThread(HRESULT*) {}

CAMThread::~CAMThread() {
    if (IsWorker())
        m_thread.detach();  // deleted by its own worker: nothing may wait for it
    else
        Close();
}

BOOL CAMThread::Create() {
    CAutoLock lock(&m_AccessLock);
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (m_hasThread)
            return FALSE;
        m_hasThread = true;
        m_running = true;
        m_requestPending = false;
        m_replyReady = false;
    }
    try {
        m_thread = std::thread([this] { ThreadMain(); });
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_hasThread = false;
        m_running = false;
        return FALSE;
    }
    return TRUE;
}

void CAMThread::ThreadMain() {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_workerId = std::this_thread::get_id();
    }
    const HRESULT hrCom = CoInitializeHelper();
    ThreadProc();
#ifdef _WIN32
    if (SUCCEEDED(hrCom))
        CoUninitialize();
#else
    (void)hrCom;
#endif
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_running = false;
    }
    // A caller still waiting for a reply learns that none will come.
    m_cond.notify_all();
}

void CAMThread::Close() {
    if (IsWorker()) {
        // The worker cannot wait for its own end; the owner's Close releases it.
        MmrTrace("CAMThread::Close on its own worker thread: ignored");
        return;
    }
    if (!m_thread.joinable())
        return;
    m_thread.join();
    std::lock_guard<std::mutex> hold(m_mutex);
    m_hasThread = false;
}

bool CAMThread::IsWorker() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_running && m_workerId == std::this_thread::get_id();
}

BOOL CAMThread::ThreadExists() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_hasThread ? TRUE : FALSE;
}

DWORD CAMThread::CallWorker(DWORD dwParam) {
    CAutoLock lock(&m_AccessLock);
    std::unique_lock<std::mutex> state(m_mutex);
    if (!m_hasThread || !m_running) {
        MmrTrace("CAMThread::CallWorker(%u) without a running worker: E_FAIL",
                 static_cast<unsigned>(dwParam));
        return kCallFailed;
    }
    m_dwParam = dwParam;
    m_requestPending = true;
    m_replyReady = false;
    m_cond.notify_all();
    m_cond.wait(state, [this] { return m_replyReady || !m_running; });
    m_requestPending = false;
    if (!m_replyReady)
        return kCallFailed;
    m_replyReady = false;
    return m_dwReturnVal;
}

DWORD CAMThread::GetRequest() {
    std::unique_lock<std::mutex> state(m_mutex);
    m_cond.wait(state, [this] { return m_requestPending; });
    return m_dwParam;
}

BOOL CAMThread::CheckRequest(DWORD* pParam) {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (!m_requestPending)
        return FALSE;
    if (pParam != nullptr)
        *pParam = m_dwParam;
    return TRUE;
}

void CAMThread::Reply(DWORD dwReturnVal) {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (!m_requestPending)
            return;  // nothing to answer: a stray Reply must not release a later caller
        m_dwReturnVal = dwReturnVal;
        m_requestPending = false;
        m_replyReady = true;
    }
    m_cond.notify_all();
}

DWORD CAMThread::GetRequestParam() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_dwParam;
}

HRESULT CAMThread::CoInitializeHelper() {
#ifdef _WIN32
    return CoInitializeEx(nullptr, COINIT_DISABLE_OLE1DDE);
#else
    return 1;  // S_FALSE: the host has no apartments to enter
#endif
}
