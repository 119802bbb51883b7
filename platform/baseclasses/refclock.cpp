/*
 * Keeps a clock that callers can shift and wakes them when it reaches a requested time. Private
 * time advances by the monotonic timer's elapsed ticks, and GetTime reports it without ever going
 * back. Requests from AdviseTime and AdvisePeriodic share one list, served by a thread that starts
 * with the first request and sleeps until the next due time. The object's own lock guards the
 * time, m_adviseMutex the list and wake state, and m_threadMutex the thread's start and stop;
 * where both mutexes are needed, m_threadMutex is taken first.
 */
#include "platform/baseclasses/refclock.h"

#include <algorithm>
#include <chrono>

#include "platform/os/trace.h"

namespace {

constexpr REFERENCE_TIME kMaxTime = 0x7FFFFFFFFFFFFFFFLL;
// The advise thread looks at the clock at least this often, so a subclass's private time
// that runs at its own pace is still followed without a trigger.
constexpr auto kLongestSleep = std::chrono::milliseconds(1000);

// The system's monotonic timer in 100-ns units.
uint64_t SystemTicks() {
    using Units = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<Units>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

// --- CBaseReferenceClock ---

CBaseReferenceClock::CBaseReferenceClock(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT*)
    : CUnknown(pName, pUnk),
      m_rtPrivateTime(static_cast<REFERENCE_TIME>(SystemTicks())),
      m_rtLastGotTime(0),
      m_lastSystemTicks(static_cast<uint64_t>(m_rtPrivateTime)) {}

CBaseReferenceClock::~CBaseReferenceClock() {
    StopAdviseThread();
}

STDMETHODIMP CBaseReferenceClock::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IReferenceClock)
        return GetInterface(static_cast<IReferenceClock*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Adds the ticks elapsed since the last call instead of copying the timer, so a shift made by
// SetTimeDelta lasts. GetTime and SetTimeDelta call this with the lock held, so the lock must
// allow re-entry.
REFERENCE_TIME CBaseReferenceClock::GetPrivateTime() {
    CAutoLock lock(this);
    const uint64_t now = SystemTicks();
    m_rtPrivateTime += static_cast<REFERENCE_TIME>(now - m_lastSystemTicks);
    m_lastSystemTicks = now;
    return m_rtPrivateTime;
}

STDMETHODIMP CBaseReferenceClock::GetTime(REFERENCE_TIME* pTime) {
    CheckPointer(pTime, E_POINTER);
    CAutoLock lock(this);
    const REFERENCE_TIME now = GetPrivateTime();
    HRESULT hr = S_FALSE;
    // Private time can be moved back, reported time cannot. If 1000 was reported and a delta of
    // -50 follows, callers get 1000 with S_FALSE until private time passes 1000.
    if (now > m_rtLastGotTime) {
        m_rtLastGotTime = now;
        hr = S_OK;
    }
    *pTime = m_rtLastGotTime;
    return hr;
}

HRESULT CBaseReferenceClock::SetTimeDelta(const REFERENCE_TIME& TimeDelta) {
    {
        CAutoLock lock(this);
        GetPrivateTime();  // bring the time up to now before moving it
        m_rtPrivateTime += TimeDelta;
    }
    // The thread may be asleep for a wait worked out from the old time; a jump forward can make a
    // request due at once.
    TriggerThread();
    return S_OK;
}

STDMETHODIMP CBaseReferenceClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime,
                                             HEVENT hEvent, DWORD_PTR* pdwAdviseCookie) {
    CheckPointer(pdwAdviseCookie, E_POINTER);
    *pdwAdviseCookie = 0;
    REFERENCE_TIME due = 0;
    // The due time is the sum, so 1000 and 500 give 1500, and only the sum has to be positive.
    // kMaxTime is refused because AdviseThread uses it to mean that nothing is pending.
    if (hEvent == 0 || __builtin_add_overflow(baseTime, streamTime, &due) || due <= 0 ||
        due == kMaxTime) {
        MmrTrace("AdviseTime: invalid time or event: E_INVALIDARG");
        return E_INVALIDARG;
    }
    return AddAdvise(due, 0, hEvent, pdwAdviseCookie);
}

STDMETHODIMP CBaseReferenceClock::AdvisePeriodic(REFERENCE_TIME startTime,
                                                 REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                                                 DWORD_PTR* pdwAdviseCookie) {
    CheckPointer(pdwAdviseCookie, E_POINTER);
    *pdwAdviseCookie = 0;
    // The period must be positive: zero marks a one-time request in the list, and AdviseThread
    // divides by the period.
    if (hSemaphore == 0 || startTime <= 0 || startTime == kMaxTime || periodTime <= 0) {
        MmrTrace("AdvisePeriodic: invalid time, period or semaphore: E_INVALIDARG");
        return E_INVALIDARG;
    }
    return AddAdvise(startTime, periodTime, hSemaphore, pdwAdviseCookie);
}

STDMETHODIMP CBaseReferenceClock::Unadvise(DWORD_PTR dwAdviseCookie) {
    std::lock_guard<std::mutex> hold(m_adviseMutex);
    auto it = std::find_if(m_advises.begin(), m_advises.end(),
                           [&](const Advise& a) { return a.cookie == dwAdviseCookie; });
    // A one-time request leaves the list when it comes due, so cancelling it afterwards gives
    // S_FALSE.
    if (it == m_advises.end())
        return S_FALSE;
    m_advises.erase(it);
    return S_OK;
}

HRESULT CBaseReferenceClock::AddAdvise(REFERENCE_TIME due, REFERENCE_TIME period, DWORD_PTR handle,
                                       DWORD_PTR* pdwAdviseCookie) {
    // Held to the end so that two first requests cannot both start a thread, and none starts while
    // StopAdviseThread is joining.
    std::lock_guard<std::mutex> thread(m_threadMutex);
    {
        std::lock_guard<std::mutex> hold(m_adviseMutex);
        try {
            m_advises.push_back(Advise{m_nextCookie, due, period, handle});
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        *pdwAdviseCookie = m_nextCookie++;
        // Tells a sleeping thread that the list changed, as the new request may be due before the
        // time it is waiting for.
        ++m_wakeCount;
    }
    m_adviseWake.notify_all();
    if (!m_thread.joinable()) {
        try {
            m_thread = std::thread([this] { AdviseThread(); });
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> hold(m_adviseMutex);
            // With no thread to serve it the request is taken back, and the caller gets a zero
            // cookie with the error.
            std::erase_if(m_advises, [&](const Advise& a) { return a.cookie == *pdwAdviseCookie; });
            *pdwAdviseCookie = 0;
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

void CBaseReferenceClock::TriggerThread() {
    {
        std::lock_guard<std::mutex> hold(m_adviseMutex);
        ++m_wakeCount;
    }
    m_adviseWake.notify_all();
}

// Does nothing when no thread runs, so it can be called twice. Requests stay in the list.
void CBaseReferenceClock::StopAdviseThread() {
    std::lock_guard<std::mutex> thread(m_threadMutex);
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(m_adviseMutex);
        // Set under the advise mutex so the thread cannot miss it between testing its condition
        // and going to sleep. The mutex is let go before the join because the thread needs it to
        // finish.
        m_stopThread = true;
    }
    m_adviseWake.notify_all();
    m_thread.join();
    std::lock_guard<std::mutex> hold(m_adviseMutex);
    // Cleared so that a later AddAdvise can start a new thread that does not exit at once.
    m_stopThread = false;
}

void CBaseReferenceClock::SignalAdvise(const Advise& advise) {
    // A handle that is no longer valid is the caller's loss; the clock goes on.
#ifdef _WIN32
    HANDLE h = reinterpret_cast<HANDLE>(advise.handle);
    if (advise.period == 0)
        SetEvent(h);
    else
        ReleaseSemaphore(h, 1, nullptr);
#else
    mmr::kit::SignalHandle(reinterpret_cast<HANDLE>(advise.handle), 1);
#endif
}

// Loops over reading the time, collecting what is due, signalling it with the lock released, and
// sleeping until the nearest due time or a wake.
void CBaseReferenceClock::AdviseThread() {
    std::vector<Advise> due;
    std::unique_lock<std::mutex> lock(m_adviseMutex);
    while (!m_stopThread) {
        // Noted before the lock is let go, so a request or time change that arrives while the
        // clock is read makes the wait below return at once.
        const uint64_t seen = m_wakeCount;
        // The clock's lock is taken by GetPrivateTime, so the advise lock is let go meanwhile.
        lock.unlock();
        const REFERENCE_TIME now = GetPrivateTime();
        lock.lock();

        due.clear();
        REFERENCE_TIME next = kMaxTime;
        for (auto it = m_advises.begin(); it != m_advises.end();) {
            if (it->due <= now) {
                // Copied because signalling happens after the lock is released, when the list may
                // change.
                due.push_back(*it);
                if (it->period == 0) {
                    it = m_advises.erase(it);
                    continue;
                }
                // One release per wake; periods missed meanwhile are not made up.
                const REFERENCE_TIME steps = (now - it->due) / it->period + 1;
                // steps moves due to the first period point after now: due 100, period 30 and now
                // 175 give 75 / 30 + 1 = 3 steps, so the next due time is 190.
                REFERENCE_TIME advance = 0;
                if (__builtin_mul_overflow(steps, it->period, &advance) ||
                    __builtin_add_overflow(it->due, advance, &it->due)) {
                    it = m_advises.erase(it);  // the next release lies past the end of time
                    continue;
                }
            }
            next = std::min(next, it->due);
            ++it;
        }
        if (!due.empty()) {
            lock.unlock();
            for (const Advise& a : due)
                SignalAdvise(a);
            lock.lock();
            // Signalling took time and the lock was open, so both now and next may be out of date.
            continue;  // look at the time again before sleeping
        }

        auto sleep = kLongestSleep;
        if (next != kMaxTime) {
            // Entries with due <= now were signalled or removed above, so what remains lies ahead.
            const REFERENCE_TIME wait = next - now;  // > 0 here
            // Ten thousand units make a millisecond. Adding one rounds up, so that the thread does
            // not wake just short of the time: 25000 units, or 2.5 ms, becomes 3 ms.
            sleep = std::min<std::chrono::milliseconds>(
                kLongestSleep, std::chrono::milliseconds(wait / 10000 + 1));
        }
        m_adviseWake.wait_for(lock, sleep, [&] { return m_stopThread || m_wakeCount != seen; });
    }
}

// --- CSystemClock ---

CSystemClock::CSystemClock(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseReferenceClock(pName, pUnk, phr) {}

CSystemClock::~CSystemClock() {
    // Joins the thread while this object is still whole, since the thread calls GetPrivateTime on
    // it. The base destructor's own call then finds no thread.
    StopAdviseThread();
}

STDMETHODIMP CSystemClock::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IAMClockAdjust)
        return GetInterface(static_cast<IAMClockAdjust*>(this), ppv);
    if (riid == IID_IPersist)
        return GetInterface(static_cast<IPersist*>(this), ppv);
    return CBaseReferenceClock::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSystemClock::SetClockDelta(REFERENCE_TIME rtDelta) {
    return SetTimeDelta(rtDelta);
}

STDMETHODIMP CSystemClock::GetClassID(CLSID* pClsID) {
    CheckPointer(pClsID, E_POINTER);
    *pClsID = CLSID_SystemClock;
    return S_OK;
}
