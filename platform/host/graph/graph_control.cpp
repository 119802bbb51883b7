// The graph's state and clock: Run, Pause, Stop downstream first, the clock every filter
// is given, and the stream time the filters run against.
#include <chrono>

#include "platform/host/graph/filter_graph.h"
#include "platform/host/graph/pin_util.h"
#include "platform/os/trace.h"

namespace mmr::host {

// Picks a clock only when the application has not set one and the present choice is stale or
// absent, then hands m_pClock to every filter. An application's null clock is respected: the
// filters then run without one.
HRESULT CFilterGraph::ChooseClockLocked() {
    if (!m_clockChosenByApp && (m_clockStale || m_pClock == nullptr)) {
        IReferenceClock* chosen = nullptr;
        // A renderer's clock first (it plays against it), then any filter's.
        for (int pass = 0; pass < 2 && chosen == nullptr; ++pass) {
            for (const Entry& e : m_filters) {
                // The first pass looks at renderers alone; the second takes any filter, in the
                // order of m_filters.
                if (pass == 0 && !IsRenderer(e.filter))
                    continue;
                IReferenceClock* clock = nullptr;
                if (SUCCEEDED(e.filter->QueryInterface(IID_IReferenceClock,
                                                       reinterpret_cast<void**>(&clock))) &&
                    clock != nullptr) {
                    // The reference from QueryInterface is kept and becomes the graph's own in
                    // m_pClock.
                    chosen = clock;
                    break;
                }
            }
        }
        if (chosen == nullptr) {
            HRESULT hr = S_OK;
            auto* system = new (std::nothrow) CSystemClock(NAME("Graph clock"), nullptr, &hr);
            if (system == nullptr)
                return E_OUTOFMEMORY;
            // A new base-class object starts with a count of zero. This temporary reference lets
            // the release below destroy the clock if construction or the query failed, and
            // otherwise leaves `chosen` as the sole owner.
            system->NonDelegatingAddRef();
            if (SUCCEEDED(hr))
                hr = system->NonDelegatingQueryInterface(IID_IReferenceClock,
                                                         reinterpret_cast<void**>(&chosen));
            system->NonDelegatingRelease();
            if (FAILED(hr))
                return hr;
        }
        // The old clock is let go only once a new one is in hand, so the error returns above leave
        // m_pClock valid.
        if (m_pClock != nullptr)
            m_pClock->Release();
        m_pClock = chosen;
    }
    m_clockStale = false;
    // Done even when the clock has not changed, so that filters added since the last start receive
    // it. A refusal is traced and does not stop the graph.
    for (const Entry& e : m_filters) {
        HRESULT hr = e.filter->SetSyncSource(m_pClock);
        if (FAILED(hr))
            MmrTrace("SetSyncSource refused by a filter: 0x%08X\n", static_cast<unsigned>(hr));
    }
    return S_OK;
}

REFERENCE_TIME CFilterGraph::ClockNowLocked() {
    REFERENCE_TIME now = 0;
    if (m_pClock != nullptr)
        m_pClock->GetTime(&now);
    return now;
}

// From stopped, this chooses the clock, resets stream time and starts the event count before any
// filter is paused, because filters may begin streaming inside Pause. From running, it records how
// far the stream has got.
HRESULT CFilterGraph::PauseLocked() {
    if (m_state == State_Paused)
        return S_OK;
    if (m_state == State_Stopped) {
        HRESULT hr = ChooseClockLocked();
        if (FAILED(hr))
            return hr;
        m_streamTimeAtPause = 0;
        m_events.StartCounting(CountRenderersLocked());
    } else if (m_pClock != nullptr) {
        // With m_tStart at 1000 and the clock at 5000, 4000 is kept. If Run comes at 9000, it
        // passes 9000 - 4000 = 5000 as the start, and stream time goes on from 4000. A start still
        // in the future gives 0.
        m_streamTimeAtPause = std::max<REFERENCE_TIME>(0, ClockNowLocked() - m_tStart);
    }
    const FILTER_STATE from = m_state;
    HRESULT result = S_OK;
    for (ComPtr<IBaseFilter>& f : StateOrderLocked()) {
        HRESULT hr = f->Pause();
        if (FAILED(hr)) {
            MmrTrace("Pause refused by a filter: 0x%08X\n", static_cast<unsigned>(hr));
            // Takes back the filters that had already paused and ends the event count. m_state is
            // still State_Stopped here, so StopLocked must not return early on that state.
            if (from == State_Stopped)
                StopLocked();
            return hr;
        }
        // S_FALSE means a filter is still completing its change; the caller can wait for it with
        // GetState.
        if (hr == S_FALSE)
            result = S_FALSE;
    }
    m_state = State_Paused;
    return result;
}

// tStart is the clock time at which stream time is zero. A stopped graph is paused first, since
// filters go to running by way of paused, and an S_FALSE from that step is carried into the
// result.
HRESULT CFilterGraph::RunLocked(REFERENCE_TIME tStart) {
    if (m_state == State_Running)
        return S_OK;
    HRESULT result = S_OK;
    if (m_state == State_Stopped) {
        result = PauseLocked();
        if (FAILED(result))
            return result;
    }
    m_tStart = tStart;
    for (ComPtr<IBaseFilter>& f : StateOrderLocked()) {
        HRESULT hr = f->Run(tStart);
        if (FAILED(hr)) {
            MmrTrace("Run refused by a filter: 0x%08X\n", static_cast<unsigned>(hr));
            return hr;
        }
        if (hr == S_FALSE)
            result = S_FALSE;
    }
    m_state = State_Running;
    return result;
}

// Every filter is told to stop even after one fails. The first failure is returned, but the graph
// counts as stopped either way.
HRESULT CFilterGraph::StopLocked() {
    HRESULT result = S_OK;
    for (ComPtr<IBaseFilter>& f : StateOrderLocked()) {
        HRESULT hr = f->Stop();
        if (FAILED(hr) && SUCCEEDED(result))
            result = hr;
    }
    m_state = State_Stopped;
    m_streamTimeAtPause = 0;
    m_events.StopCounting();
    return result;
}

STDMETHODIMP CFilterGraph::Run() {
    CAutoLock hold(&m_csGraph);
    if (m_state == State_Running)
        return S_OK;
    // The pause has to come before the clock is read below: it may replace m_pClock, and a start
    // time taken from another clock would mean nothing to the filters.
    if (m_state == State_Stopped) {
        HRESULT hr = PauseLocked();
        if (FAILED(hr))
            return hr;
    }
    // Stream time goes on from where the pause left it (0 after a stop or a seek).
    return RunLocked(ClockNowLocked() - m_streamTimeAtPause);
}

STDMETHODIMP CFilterGraph::Run(REFERENCE_TIME tStart) {
    CAutoLock hold(&m_csGraph);
    return RunLocked(tStart);
}

STDMETHODIMP CFilterGraph::Pause() {
    CAutoLock hold(&m_csGraph);
    return PauseLocked();
}

STDMETHODIMP CFilterGraph::Stop() {
    CAutoLock hold(&m_csGraph);
    return StopLocked();
}

STDMETHODIMP CFilterGraph::GetState(LONG msTimeout, OAFilterState* pfs) {
    CheckPointer(pfs, E_POINTER);
    FILTER_STATE state = State_Stopped;
    // A timeout of -1 becomes INFINITE in the cast. The state is written even when the call fails.
    HRESULT hr = GetState(static_cast<DWORD>(msTimeout), &state);
    *pfs = state;
    return hr;
}

// Reports the graph's recorded state and uses the result code to say whether the filters have
// reached it. The first filter that fails ends the wait.
STDMETHODIMP CFilterGraph::GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) {
    CheckPointer(State, E_POINTER);
    std::vector<ComPtr<IBaseFilter>> filters;
    {
        CAutoLock hold(&m_csGraph);
        *State = m_state;
        for (const Entry& e : m_filters) {
            e.filter->AddRef();
            filters.emplace_back(e.filter);
        }
    }
    // Waited for without the graph lock: a filter completes its change on its own threads.
    using Clock = std::chrono::steady_clock;
    const bool forever = dwMilliSecsTimeout == INFINITE;
    // One deadline covers all filters. With a timeout of 1000 ms, if the first filter takes 300,
    // the second gets about 700; once the time is used up, the rest are asked with a wait of 0.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(forever ? 0 : dwMilliSecsTimeout);
    HRESULT result = S_OK;
    for (ComPtr<IBaseFilter>& f : filters) {
        DWORD wait = INFINITE;
        if (!forever) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
        }
        FILTER_STATE fs = State_Stopped;
        HRESULT hr = f->GetState(wait, &fs);
        if (FAILED(hr))
            return hr;
        // An unfinished change outranks VFW_S_CANT_CUE, whichever filter reports it and in
        // whatever order.
        if (hr == VFW_S_STATE_INTERMEDIATE)
            result = VFW_S_STATE_INTERMEDIATE;
        else if (hr == VFW_S_CANT_CUE && result == S_OK)
            result = VFW_S_CANT_CUE;
    }
    return result;
}

// The graph lock is not held across the three steps, so filters can work while they cue. The wait
// ends after ten seconds at most, and Stop follows whatever its result.
STDMETHODIMP CFilterGraph::StopWhenReady() {
    HRESULT hr = Pause();
    if (FAILED(hr))
        return hr;
    OAFilterState fs = 0;
    GetState(10000, &fs);  // the filters' cue, bounded
    return Stop();
}

STDMETHODIMP CFilterGraph::get_FilterCollection(IDispatch** ppUnk) {
    CheckPointer(ppUnk, E_POINTER);
    *ppUnk = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CFilterGraph::get_RegFilterCollection(IDispatch** ppUnk) {
    CheckPointer(ppUnk, E_POINTER);
    *ppUnk = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CFilterGraph::GetClassID(CLSID* pClassID) {
    CheckPointer(pClassID, E_POINTER);
    *pClassID = CLSID_FilterGraph;
    return S_OK;
}

STDMETHODIMP CFilterGraph::SetSyncSource(IReferenceClock* pClock) {
    CAutoLock hold(&m_csGraph);
    if (m_state != State_Stopped)
        return VFW_E_NOT_STOPPED;
    // The new clock is referenced before the old one is released, so passing the current clock
    // again cannot destroy it.
    if (pClock != nullptr)
        pClock->AddRef();
    if (m_pClock != nullptr)
        m_pClock->Release();
    m_pClock = pClock;
    // Set for a null clock too, which keeps ChooseClockLocked from supplying one.
    m_clockChosenByApp = true;
    for (const Entry& e : m_filters)
        e.filter->SetSyncSource(m_pClock);
    return S_OK;
}

// The caller gets its own reference to release. Without a clock the result is S_OK and a null
// pointer.
STDMETHODIMP CFilterGraph::GetSyncSource(IReferenceClock** pClock) {
    CheckPointer(pClock, E_POINTER);
    CAutoLock hold(&m_csGraph);
    *pClock = m_pClock;
    if (m_pClock != nullptr)
        m_pClock->AddRef();
    return S_OK;
}

STDMETHODIMP CFilterGraph::SetDefaultSyncSource() {
    CAutoLock hold(&m_csGraph);
    if (m_state != State_Stopped)
        return VFW_E_NOT_STOPPED;
    // Both flags are needed: the first permits a new choice, the second forces it although
    // m_pClock may still hold the application's clock.
    m_clockChosenByApp = false;
    m_clockStale = true;
    return ChooseClockLocked();
}

}  // namespace mmr::host
