#include "platform/host/media/audio_renderer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/host/graph/new_object.h"
#include "platform/host/media/media_guids.h"

namespace mmr::media {
namespace {

// Longest single wait for a sample's time; the clock is read again after each.
constexpr auto kMaxTimedWait = std::chrono::milliseconds(50);

class CAudioRenderer;

class CAudioInputPin : public CBaseInputPin {
public:
    CAudioInputPin(CAudioRenderer* renderer, CCritSec* lock, HRESULT* phr);
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

private:
    CAudioRenderer* const m_renderer;
};

class CAudioRenderer : public CBaseFilter, public IAMFilterMiscFlags, public IMmrAudioRendererInfo {
    friend class CAudioInputPin;

public:
    CAudioRenderer(LPUNKNOWN pUnk, HRESULT* phr)
        : CBaseFilter(NAME("Audio Renderer"), pUnk, &m_csFilter, CLSID_MmrHostAudioRenderer, phr) {
        m_pInput = new (std::nothrow) CAudioInputPin(this, &m_csFilter, phr);
        if (m_pInput == nullptr) {
            *phr = E_OUTOFMEMORY;
            return;
        }
        m_pPosition = new (std::nothrow)
            CRendererPosPassThru(NAME("Audio Renderer seeking"), GetOwner(), phr, m_pInput);
        if (m_pPosition == nullptr)
            *phr = E_OUTOFMEMORY;
    }
    ~CAudioRenderer() override {
        delete m_pPosition;
        delete m_pInput;
        if (m_pRunClock != nullptr)
            m_pRunClock->Release();
    }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        CheckPointer(ppv, E_POINTER);
        if (riid == IID_IAMFilterMiscFlags)
            return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
        if (riid == IID_IMmrAudioRendererInfo)
            return GetInterface(static_cast<IMmrAudioRendererInfo*>(this), ppv);
        if ((riid == IID_IMediaSeeking || riid == IID_IMediaPosition) && m_pPosition != nullptr)
            return m_pPosition->NonDelegatingQueryInterface(riid, ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pInput : nullptr; }

    STDMETHODIMP Stop() override {
        CAutoLock hold(&m_csFilter);
        {
            // First, so a streaming thread waiting for a sample's time or in pause lets go.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_state = State_Stopped;
            m_cued = m_eos = m_completeSent = false;
            if (m_pRunClock != nullptr)
                m_pRunClock->Release();
            m_pRunClock = nullptr;
            m_changed.notify_all();
        }
        HRESULT hr = CBaseFilter::Stop();
        if (m_pPosition != nullptr)
            m_pPosition->ResetMediaTime();
        return hr;
    }
    STDMETHODIMP Pause() override {
        CAutoLock hold(&m_csFilter);
        const FILTER_STATE from = m_State;
        HRESULT hr = CBaseFilter::Pause();
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (from == State_Stopped)
            m_cued = m_eos = m_completeSent = false;
        else if (from == State_Running)
            m_cued = true;
        m_state = State_Paused;
        m_changed.notify_all();
        return m_pInput->IsConnected() && !m_cued && !m_eos ? S_FALSE : S_OK;
    }
    STDMETHODIMP Run(REFERENCE_TIME tStart) override {
        CAutoLock hold(&m_csFilter);
        HRESULT hr = CBaseFilter::Run(tStart);
        if (FAILED(hr))
            return hr;
        bool complete = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_state = State_Running;
            m_runStart = tStart;
            if (m_pRunClock != nullptr)
                m_pRunClock->Release();
            m_pRunClock = m_pClock;
            if (m_pRunClock != nullptr)
                m_pRunClock->AddRef();
            complete = m_eos && !m_completeSent;
            m_completeSent = m_completeSent || complete;
            m_changed.notify_all();
        }
        if (complete)
            NotifyEvent(EC_COMPLETE, S_OK, 0);
        return hr;
    }
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override {
        CheckPointer(State, E_POINTER);
        const bool connected = m_pInput->IsConnected() != FALSE;
        std::unique_lock<std::mutex> lock(m_mutex);
        auto ready = [&] { return m_state != State_Paused || !connected || m_cued || m_eos; };
        if (dwMSecs == INFINITE)
            m_changed.wait(lock, ready);
        else
            m_changed.wait_for(lock, std::chrono::milliseconds(dwMSecs), ready);
        *State = m_state;
        return ready() ? S_OK : VFW_S_STATE_INTERMEDIATE;
    }

    STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

    STDMETHODIMP_(LONG) GetSampleCount() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_samples;
    }
    STDMETHODIMP_(LONGLONG) GetPlayedBytes() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }
    STDMETHODIMP GetLastSampleTime(REFERENCE_TIME* pStart) override {
        CheckPointer(pStart, E_POINTER);
        std::lock_guard<std::mutex> lock(m_mutex);
        *pStart = m_lastStart;
        return m_lastTimed ? S_OK : S_FALSE;
    }
    STDMETHODIMP_(LONG) GetEndOfStreamCount() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_eosCount;
    }

private:
    void PlayedLocked(IMediaSample* s) {
        ++m_samples;
        m_bytes += std::max<LONG>(s->GetActualDataLength(), 0);
        REFERENCE_TIME start = 0, stop = 0;
        m_lastTimed = SUCCEEDED(s->GetTime(&start, &stop));
        m_lastStart = m_lastTimed ? start : 0;
        if (m_pPosition != nullptr)
            m_pPosition->RegisterMediaTime(s);
    }

    HRESULT Render(IMediaSample* s) {
        REFERENCE_TIME start = 0, stop = 0;
        const bool timed = SUCCEEDED(s->GetTime(&start, &stop));
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (m_flushing || m_state == State_Stopped)
                return S_OK;
            if (m_state == State_Paused) {
                // The first sample completes the pause; it plays once the graph runs.
                m_cued = true;
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return m_state != State_Paused || m_flushing; });
                continue;
            }
            if (!timed || m_pRunClock == nullptr)
                break;
            REFERENCE_TIME now = 0;
            m_pRunClock->GetTime(&now);
            REFERENCE_TIME due = 0;
            if (__builtin_add_overflow(m_runStart, start, &due))
                due = start > 0 ? INT64_MAX : INT64_MIN;
            if (now >= due)
                break;
            auto wait = std::chrono::microseconds((due - now) / 10);
            m_changed.wait_for(lock, std::min<std::chrono::microseconds>(wait, kMaxTimedWait));
        }
        PlayedLocked(s);
        return S_OK;
    }

    HRESULT EndOfStreamFromPin() {
        bool complete = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_flushing)
                return S_OK;
            ++m_eosCount;
            m_eos = true;
            complete = m_state == State_Running && !m_completeSent;
            m_completeSent = m_completeSent || complete;
            m_changed.notify_all();
        }
        if (m_pPosition != nullptr)
            m_pPosition->EOS();
        if (complete)
            NotifyEvent(EC_COMPLETE, S_OK, 0);
        return S_OK;
    }

    CCritSec m_csFilter;  // the filter lock, also the pin's
    CAudioInputPin* m_pInput = nullptr;
    CRendererPosPassThru* m_pPosition = nullptr;  // owned; aggregated with the filter

    // Playing state, shared by the control and streaming threads. Lock order: m_csFilter,
    // then m_mutex; the streaming thread never takes m_csFilter while it waits.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    FILTER_STATE m_state = State_Stopped;    // guarded by m_mutex
    bool m_flushing = false;                 // guarded by m_mutex
    bool m_cued = false;                     // guarded by m_mutex
    bool m_eos = false;                      // guarded by m_mutex
    bool m_completeSent = false;             // guarded by m_mutex
    REFERENCE_TIME m_runStart = 0;           // guarded by m_mutex
    IReferenceClock* m_pRunClock = nullptr;  // guarded by m_mutex; referenced
    LONG m_samples = 0;                      // guarded by m_mutex
    LONGLONG m_bytes = 0;                    // guarded by m_mutex
    LONG m_eosCount = 0;                     // guarded by m_mutex
    bool m_lastTimed = false;                // guarded by m_mutex
    REFERENCE_TIME m_lastStart = 0;          // guarded by m_mutex
};

CAudioInputPin::CAudioInputPin(CAudioRenderer* renderer, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin(NAME("Audio Renderer input pin"), renderer, lock, phr, u"Audio Input pin"),
      m_renderer(renderer) {}

HRESULT CAudioInputPin::CheckMediaType(const CMediaType* pmt) {
    CheckPointer(pmt, E_POINTER);
    if (*pmt->Type() != MEDIATYPE_Audio || *pmt->FormatType() != FORMAT_WaveFormatEx ||
        pmt->Format() == nullptr || pmt->FormatLength() < sizeof(WAVEFORMATEX))
        return VFW_E_TYPE_NOT_ACCEPTED;
    WAVEFORMATEX wfx;
    std::memcpy(&wfx, pmt->Format(), sizeof(wfx));
    const bool pcm =
        wfx.wFormatTag == WAVE_FORMAT_PCM && (wfx.wBitsPerSample == 8 || wfx.wBitsPerSample == 16 ||
                                              wfx.wBitsPerSample == 24 || wfx.wBitsPerSample == 32);
    const bool flt = wfx.wFormatTag == WAVE_FORMAT_IEEE_FLOAT && wfx.wBitsPerSample == 32;
    if ((!pcm && !flt) || wfx.nChannels == 0 || wfx.nSamplesPerSec == 0 ||
        wfx.nBlockAlign != wfx.nChannels * wfx.wBitsPerSample / 8)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

STDMETHODIMP CAudioInputPin::Receive(IMediaSample* pSample) {
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK)
        return hr;
    return m_renderer->Render(pSample);
}

STDMETHODIMP CAudioInputPin::EndOfStream() {
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    return m_renderer->EndOfStreamFromPin();
}

STDMETHODIMP CAudioInputPin::BeginFlush() {
    CAutoLock hold(m_pLock);
    HRESULT hr = CBaseInputPin::BeginFlush();
    std::lock_guard<std::mutex> lock(m_renderer->m_mutex);
    m_renderer->m_flushing = true;
    m_renderer->m_eos = m_renderer->m_completeSent = false;
    m_renderer->m_changed.notify_all();
    return hr;
}

STDMETHODIMP CAudioInputPin::EndFlush() {
    CAutoLock hold(m_pLock);
    {
        std::lock_guard<std::mutex> lock(m_renderer->m_mutex);
        m_renderer->m_flushing = false;
        if (m_renderer->m_state == State_Paused)
            m_renderer->m_cued = false;
        m_renderer->m_changed.notify_all();
    }
    if (m_renderer->m_pPosition != nullptr)
        m_renderer->m_pPosition->ResetMediaTime();
    return CBaseInputPin::EndFlush();
}

}  // namespace

HRESULT CreateAudioRenderer(IUnknown* outer, REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    *ppv = nullptr;
    HRESULT hr = S_OK;
    auto* filter = new (std::nothrow) CAudioRenderer(outer, &hr);
    return mmr::host::QueryNewObject(filter, hr, riid, ppv);
}

}  // namespace mmr::media
