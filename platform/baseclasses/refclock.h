// Reference clocks: CBaseReferenceClock (IReferenceClock over a private time that a subclass
// may supply, with an advise thread that signals events and semaphores when their time
// comes) and CSystemClock (driven by the system's monotonic timer; IAMClockAdjust, IPersist).
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/baseclasses/sync.h"
#include "platform/com/cunknown.h"
#include "platform/dshow/dshow.h"

// The clock object is itself the lock (a CCritSec) that guards its times, as the platform
// kit's is. On the host, the HEVENT and HSEMAPHORE handles are the HANDLEs of kit events and
// semaphores (CAMEvent, CAMSemaphore); on Windows they are Win32 event and semaphore handles.
class CBaseReferenceClock : public CUnknown, public IReferenceClock, public CCritSec {
public:
    CBaseReferenceClock(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
    ~CBaseReferenceClock() override;

    DECLARE_IUNKNOWN
    // IReferenceClock, then CUnknown's.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // The private time, never going backwards: S_FALSE (and the last time given) while the
    // private time has not passed it.
    STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override;
    // Signals hEvent once when the clock reaches baseTime + streamTime (at once if it has).
    // E_INVALIDARG for a time that is not positive or overflows, or a null handle.
    STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                            DWORD_PTR* pdwAdviseCookie) override;
    // Releases hSemaphore at startTime and every periodTime after it. E_INVALIDARG for a
    // start that is not positive, a period that is not positive, or a null handle.
    STDMETHODIMP AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime,
                                HSEMAPHORE hSemaphore, DWORD_PTR* pdwAdviseCookie) override;
    // S_OK when the advise was pending and is now gone, S_FALSE for an unknown cookie.
    STDMETHODIMP Unadvise(DWORD_PTR dwAdviseCookie) override;

    // The clock's own time in 100-ns units. Here: the system's monotonic timer plus every
    // delta given to SetTimeDelta. A subclass that replaces it must call StopAdviseThread in
    // its destructor, since the advise thread calls it.
    virtual REFERENCE_TIME GetPrivateTime();
    // Moves the private time by TimeDelta (GetTime still never goes backwards).
    HRESULT SetTimeDelta(const REFERENCE_TIME& TimeDelta);

protected:
    // Makes the advise thread look at the time again (after the private time has jumped).
    void TriggerThread();
    // Ends the advise thread; pending advises stay and a new advise starts it again.
    void StopAdviseThread();

    REFERENCE_TIME m_rtPrivateTime;  // guarded by this clock's lock
    REFERENCE_TIME m_rtLastGotTime;  // guarded by this clock's lock: the last GetTime answer

private:
    struct Advise {
        DWORD_PTR cookie;
        REFERENCE_TIME due;
        REFERENCE_TIME period;  // 0: one-shot event; otherwise a periodic semaphore
        DWORD_PTR handle;
    };

    HRESULT AddAdvise(REFERENCE_TIME due, REFERENCE_TIME period, DWORD_PTR handle,
                      DWORD_PTR* pdwAdviseCookie);
    void AdviseThread();
    static void SignalAdvise(const Advise& advise);

    uint64_t m_lastSystemTicks;  // guarded by this clock's lock: timer reading of the last update

    std::mutex m_threadMutex;  // taken before m_adviseMutex
    std::thread m_thread;      // guarded by m_threadMutex

    std::mutex m_adviseMutex;  // may be taken under the clock's lock, never the other way
    std::condition_variable m_adviseWake;
    std::vector<Advise> m_advises;  // guarded by m_adviseMutex
    DWORD_PTR m_nextCookie = 1;     // guarded by m_adviseMutex
    uint64_t m_wakeCount = 0;       // guarded by m_adviseMutex: bumped by every trigger
    bool m_stopThread = false;      // guarded by m_adviseMutex
};

// The system clock a filter hands out as its IReferenceClock.
class CSystemClock : public CBaseReferenceClock, public IAMClockAdjust, public IPersist {
public:
    CSystemClock(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
    // Ends the advise thread before this object's part of the clock goes.
    ~CSystemClock() override;

    DECLARE_IUNKNOWN
    // IAMClockAdjust and IPersist, then the base clock's.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IAMClockAdjust: SetTimeDelta.
    STDMETHODIMP SetClockDelta(REFERENCE_TIME rtDelta) override;
    // IPersist: CLSID_SystemClock.
    STDMETHODIMP GetClassID(CLSID* pClsID) override;
};
