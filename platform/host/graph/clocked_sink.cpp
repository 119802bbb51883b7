/*
 * Holds a renderer's samples until their time on the graph clock and tracks whether it is cued or
 * at end of stream. The streaming thread waits in RenderLocked; state changes and flushes from
 * other threads set flags under one mutex and notify m_changed, which wakes it and GetState.
 * ClockedRenderer passes the filter's state calls to the sink, and the input pin passes on end of
 * stream and flushes. EC_COMPLETE is sent from EndOfStream when running, otherwise from the next
 * Run, and not again until a stop or flush clears m_completeSent.
 */
#include "platform/host/graph/clocked_sink.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>

namespace mmr::host {
namespace {

// Longest single wait for a sample's time; the clock is read again after each, so a clock
// that is set or jumps is followed.
constexpr auto kMaxTimedWait = std::chrono::milliseconds(50);

}  // namespace

ClockedSink::~ClockedSink() {
    if (m_pRunClock != nullptr)
        m_pRunClock->Release();
}

void ClockedSink::Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = State_Stopped;
    m_cued = m_eos = m_completeSent = false;
    if (m_pRunClock != nullptr)
        m_pRunClock->Release();
    m_pRunClock = nullptr;
    // Wakes a sample waiting in RenderLocked, which sees the stopped state and drops out.
    m_changed.notify_all();
}

HRESULT ClockedSink::Pause(FILTER_STATE from, bool connected) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (from == State_Stopped)
        m_cued = m_eos = m_completeSent = false;
    else if (from == State_Running)
        m_cued = true;  // what was on show stays
    m_state = State_Paused;
    m_changed.notify_all();
    // S_FALSE says the pause is not complete until a sample or end of stream arrives. An
    // unconnected sink has nothing to wait for and returns S_OK.
    return connected && !m_cued && !m_eos ? S_FALSE : S_OK;
}

void ClockedSink::Run(REFERENCE_TIME tStart, IReferenceClock* clock) {
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state = State_Running;
        m_runStart = tStart;
        if (m_pRunClock != nullptr)
            m_pRunClock->Release();
        m_pRunClock = clock;
        if (m_pRunClock != nullptr)
            m_pRunClock->AddRef();
        // End of stream that came while paused completes now.
        complete = m_eos && !m_completeSent;
        // Set under the lock, so Run and EndOfStream on different threads cannot both send the
        // event.
        m_completeSent = m_completeSent || complete;
        m_changed.notify_all();
    }
    // Sent after the mutex is released, so a handler that calls back into the sink does not
    // deadlock.
    if (complete)
        m_filter->NotifyEvent(EC_COMPLETE, S_OK, 0);
}

HRESULT ClockedSink::GetState(DWORD dwMSecs, bool connected, FILTER_STATE* state) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Only a connected sink in pause, with neither a cue nor end of stream, is still in
    // transition.
    auto ready = [&] { return m_state != State_Paused || !connected || m_cued || m_eos; };
    if (dwMSecs == INFINITE)
        m_changed.wait(lock, ready);
    else
        m_changed.wait_for(lock, std::chrono::milliseconds(dwMSecs), ready);
    *state = m_state;
    // Tests the condition again, so a timed-out wait reports the intermediate state while *state
    // is still filled in.
    return ready() ? S_OK : VFW_S_STATE_INTERMEDIATE;
}

// The caller passes `lock` already held. Waiting releases it, but `present` runs with it held and
// so must not call sink methods that lock the mutex.
void ClockedSink::RenderLocked(std::unique_lock<std::mutex>& lock, IMediaSample* sample, Cue cue,
                               void (*present)(void*, IMediaSample*), void* context) {
    REFERENCE_TIME start = 0, end = 0;
    // A sample without a time stamp is presented as soon as the graph runs.
    const bool timed = SUCCEEDED(sample->GetTime(&start, &end));
    for (;;) {
        if (m_flushing || m_state == State_Stopped)
            return;  // dropped: a flush or a stop overtook it
        if (m_state == State_Paused) {
            // Held until the graph runs or the sample is flushed away.
            if (cue == Cue::kShowAtOnce)
                present(context, sample);
            m_cued = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_state != State_Paused || m_flushing; });
            if (cue == Cue::kShowAtOnce)
                return;  // shown already
            // Goes round again rather than presenting, so that a flush or stop is noticed and the
            // clock is waited for.
            continue;
        }
        // Running: wait for the sample's time by the clock, if there are both.
        if (!timed || m_pRunClock == nullptr)
            break;
        REFERENCE_TIME now = 0;
        m_pRunClock->GetTime(&now);
        REFERENCE_TIME due = 0;
        // Time stamps count from the start of the run, so the due time is their sum; on overflow
        // it saturates instead of wrapping.
        if (__builtin_add_overflow(m_runStart, start, &due))
            due = start > 0 ? INT64_MAX : INT64_MIN;  // a time stamp beyond any clock
        if (now >= due)
            break;
        // Dividing by 10 turns 100-ns units into microseconds: 400000 units ahead is a 40 ms wait,
        // while 2000000 is 200 ms and gets cut to 50 ms.
        auto wait = std::chrono::microseconds((due - now) / 10);
        m_changed.wait_for(lock, std::min<std::chrono::microseconds>(wait, kMaxTimedWait));
    }
    present(context, sample);
    m_changed.notify_all();
}

void ClockedSink::EndOfStream() {
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_flushing)
            return;
        // Counts ends of stream over the sink's life; Stop and the flush calls leave it alone.
        ++m_eosCount;
        m_eos = true;
        complete = m_state == State_Running && !m_completeSent;
        m_completeSent = m_completeSent || complete;
        m_changed.notify_all();
    }
    // From here the position is the stop position.
    if (m_position != nullptr)
        m_position->EOS();
    if (complete)
        m_filter->NotifyEvent(EC_COMPLETE, S_OK, 0);
}

void ClockedSink::BeginFlush() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stays set until EndFlush, so samples that reach RenderLocked in between are dropped too.
    m_flushing = true;
    m_eos = m_completeSent = false;
    m_changed.notify_all();
}

void ClockedSink::EndFlush() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_flushing = false;
        // GetState then reports the intermediate state again until that cue arrives.
        if (m_state == State_Paused)
            m_cued = false;  // the next sample is the new cue
        m_changed.notify_all();
    }
    if (m_position != nullptr)
        m_position->ResetMediaTime();
}

LONG ClockedSink::EndOfStreamCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_eosCount;
}

STDMETHODIMP ClockedSinkInputPin::EndOfStream() {
    HRESULT hr = CheckStreaming();
    // Compares with S_OK rather than using FAILED, because CheckStreaming returns the success code
    // S_FALSE during a flush.
    if (hr != S_OK)
        return hr;
    m_sink->EndOfStream();
    return S_OK;
}

STDMETHODIMP ClockedSinkInputPin::BeginFlush() {
    CAutoLock hold(m_pLock);
    // The base class goes first so that the pin refuses new samples before the sink lets the
    // waiting one go. EndFlush reverses the order, so the sink is ready before the pin accepts
    // samples again.
    HRESULT hr = CBaseInputPin::BeginFlush();
    m_sink->BeginFlush();
    return hr;
}

STDMETHODIMP ClockedSinkInputPin::EndFlush() {
    CAutoLock hold(m_pLock);
    m_sink->EndFlush();
    return CBaseInputPin::EndFlush();
}

ClockedRenderer::ClockedRenderer(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr)
    : CBaseFilter(pName, pUnk, &m_csFilter, clsid, phr) {}

ClockedRenderer::~ClockedRenderer() {
    // Deleted before the pin it was constructed with.
    delete m_pPosition;
    delete m_pInput;
}

// Takes ownership of `pin`, which the destructor deletes. A null `pin` is reported through *phr as
// out of memory.
void ClockedRenderer::AttachPin(ClockedSinkInputPin* pin, LPCTSTR seekingName, HRESULT* phr) {
    m_pInput = pin;
    if (m_pInput == nullptr) {
        *phr = E_OUTOFMEMORY;
        return;
    }
    m_pPosition = new (std::nothrow) CRendererPosPassThru(seekingName, GetOwner(), phr, m_pInput);
    if (m_pPosition == nullptr)
        *phr = E_OUTOFMEMORY;
    m_sink.SetPosition(m_pPosition);
}

STDMETHODIMP ClockedRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IAMFilterMiscFlags)
        return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    // Answered by the pass-through object, which forwards seeking upstream through the input pin.
    if ((riid == IID_IMediaSeeking || riid == IID_IMediaPosition) && m_pPosition != nullptr)
        return m_pPosition->NonDelegatingQueryInterface(riid, ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP ClockedRenderer::Stop() {
    CAutoLock hold(&m_csFilter);
    // Comes first so that a thread waiting in RenderLocked is let go before the base class
    // deactivates the pins.
    m_sink.Stop();
    HRESULT hr = CBaseFilter::Stop();
    if (m_pPosition != nullptr)
        m_pPosition->ResetMediaTime();
    return hr;
}

STDMETHODIMP ClockedRenderer::Pause() {
    CAutoLock hold(&m_csFilter);
    // Read before the base call, which overwrites m_State.
    const FILTER_STATE from = m_State;
    HRESULT hr = CBaseFilter::Pause();
    if (FAILED(hr))
        return hr;
    hr = m_sink.Pause(from, m_pInput->IsConnected() != FALSE);
    OnPause(from);
    return hr;
}

STDMETHODIMP ClockedRenderer::Run(REFERENCE_TIME tStart) {
    CAutoLock hold(&m_csFilter);
    HRESULT hr = CBaseFilter::Run(tStart);
    if (FAILED(hr))
        return hr;
    // m_pClock is null when the graph has no clock; samples are then presented without waiting.
    m_sink.Run(tStart, m_pClock);
    return hr;
}

STDMETHODIMP ClockedRenderer::GetState(DWORD dwMSecs, FILTER_STATE* State) {
    CheckPointer(State, E_POINTER);
    // Does not take the filter lock, so a long wait here does not keep Stop or Run from ending it.
    return m_sink.GetState(dwMSecs, m_pInput->IsConnected() != FALSE, State);
}

}  // namespace mmr::host
