#include "platform/host/graph/video_renderer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/host/graph/new_object.h"
#include "platform/os/trace.h"

namespace mmr::host {
namespace {

constexpr LONG kMaxDimension = 16384;

// Longest single wait for a sample's time; the clock is read again after each, so a clock
// that is set or jumps is followed.
constexpr auto kMaxTimedWait = std::chrono::milliseconds(50);

bool MasksAre(const CMediaType* pmt, DWORD red, DWORD green, DWORD blue) {
    if (pmt->FormatLength() < sizeof(VIDEOINFOHEADER) + 3 * sizeof(DWORD))
        return false;
    DWORD masks[3];
    std::memcpy(masks, pmt->Format() + sizeof(VIDEOINFOHEADER), sizeof(masks));
    return masks[0] == red && masks[1] == green && masks[2] == blue;
}

}  // namespace

// --- input pin ---------------------------------------------------------------------------

CVideoRendererInputPin::CVideoRendererInputPin(CVideoRenderer* pRenderer, CCritSec* pLock,
                                               HRESULT* phr)
    : CBaseInputPin(NAME("Video Renderer input pin"), pRenderer, pLock, phr, u"Input"),
      m_pRenderer(pRenderer) {}

HRESULT CVideoRendererInputPin::CheckMediaType(const CMediaType* pmt) {
    CheckPointer(pmt, E_POINTER);
    if (*pmt->Type() != MEDIATYPE_Video || *pmt->FormatType() != FORMAT_VideoInfo ||
        pmt->Format() == nullptr || pmt->FormatLength() < sizeof(VIDEOINFOHEADER))
        return VFW_E_TYPE_NOT_ACCEPTED;
    const BITMAPINFOHEADER* bmi = HEADER(pmt->Format());
    if (bmi->biWidth <= 0 || bmi->biWidth > kMaxDimension || bmi->biHeight == 0 ||
        bmi->biHeight < -kMaxDimension || bmi->biHeight > kMaxDimension)
        return VFW_E_TYPE_NOT_ACCEPTED;
    const GUID& sub = *pmt->Subtype();
    bool ok = false;
    if (sub == MEDIASUBTYPE_RGB32)
        ok = bmi->biBitCount == 32 && bmi->biCompression == BI_RGB;
    else if (sub == MEDIASUBTYPE_RGB24)
        ok = bmi->biBitCount == 24 && bmi->biCompression == BI_RGB;
    else if (sub == MEDIASUBTYPE_RGB565)
        ok = bmi->biBitCount == 16 && bmi->biCompression == BI_BITFIELDS &&
             MasksAre(pmt, 0xF800, 0x07E0, 0x001F);
    else if (sub == MEDIASUBTYPE_RGB555)
        ok = bmi->biBitCount == 16 &&
             (bmi->biCompression == BI_RGB ||
              (bmi->biCompression == BI_BITFIELDS && MasksAre(pmt, 0x7C00, 0x03E0, 0x001F)));
    return ok ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CVideoRendererInputPin::CompleteConnect(IPin* pReceivePin) {
    HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
    if (SUCCEEDED(hr))
        m_pRenderer->OnConnected(m_mt);
    return hr;
}

STDMETHODIMP CVideoRendererInputPin::Receive(IMediaSample* pSample) {
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK)
        return hr;
    const AM_MEDIA_TYPE* newType = (SampleProps()->dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0
                                       ? SampleProps()->pMediaType
                                       : nullptr;
    return m_pRenderer->Render(pSample, newType);
}

STDMETHODIMP CVideoRendererInputPin::EndOfStream() {
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    return m_pRenderer->EndOfStreamFromPin();
}

STDMETHODIMP CVideoRendererInputPin::BeginFlush() {
    CAutoLock hold(m_pLock);
    HRESULT hr = CBaseInputPin::BeginFlush();
    m_pRenderer->BeginFlushFromPin();
    return hr;
}

STDMETHODIMP CVideoRendererInputPin::EndFlush() {
    CAutoLock hold(m_pLock);
    m_pRenderer->EndFlushFromPin();
    return CBaseInputPin::EndFlush();
}

// --- filter ------------------------------------------------------------------------------

CVideoRenderer::CVideoRenderer(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter(NAME("Video Renderer"), pUnk, &m_csFilter, CLSID_VideoRenderer, phr) {
    m_pInput = new (std::nothrow) CVideoRendererInputPin(this, &m_csFilter, phr);
    if (m_pInput == nullptr) {
        *phr = E_OUTOFMEMORY;
        return;
    }
    m_pPosition = new (std::nothrow)
        CRendererPosPassThru(NAME("Video Renderer seeking"), GetOwner(), phr, m_pInput);
    if (m_pPosition == nullptr)
        *phr = E_OUTOFMEMORY;
}

CVideoRenderer::~CVideoRenderer() {
    delete m_pPosition;
    delete m_pInput;
    if (m_pRunClock != nullptr)
        m_pRunClock->Release();
}

STDMETHODIMP CVideoRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IVideoWindow)
        return GetInterface(static_cast<IVideoWindow*>(this), ppv);
    if (riid == IID_IBasicVideo)
        return GetInterface(static_cast<IBasicVideo*>(this), ppv);
    if (riid == IID_IAMFilterMiscFlags)
        return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    if (riid == IID_IMmrVideoRendererInfo)
        return GetInterface(static_cast<IMmrVideoRendererInfo*>(this), ppv);
    if ((riid == IID_IMediaSeeking || riid == IID_IMediaPosition) && m_pPosition != nullptr)
        return m_pPosition->NonDelegatingQueryInterface(riid, ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* CVideoRenderer::GetPin(int n) {
    return n == 0 ? m_pInput : nullptr;
}

STDMETHODIMP CVideoRenderer::Stop() {
    CAutoLock hold(&m_csFilter);
    {
        // First, so a streaming thread waiting for a sample's time or in pause lets go.
        std::lock_guard<std::mutex> lock(m_renderMutex);
        m_renderState = State_Stopped;
        m_cued = m_eos = m_completeSent = false;
        if (m_pRunClock != nullptr)
            m_pRunClock->Release();
        m_pRunClock = nullptr;
        m_renderChanged.notify_all();
    }
    HRESULT hr = CBaseFilter::Stop();
    if (m_pPosition != nullptr)
        m_pPosition->ResetMediaTime();
    return hr;
}

STDMETHODIMP CVideoRenderer::Pause() {
    CAutoLock hold(&m_csFilter);
    const FILTER_STATE from = m_State;
    HRESULT hr = CBaseFilter::Pause();
    if (FAILED(hr))
        return hr;
    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(m_renderMutex);
        if (from == State_Stopped)
            m_cued = m_eos = m_completeSent = false;
        else if (from == State_Running)
            m_cued = true;  // the frame on show stays
        m_renderState = State_Paused;
        waiting = m_pInput->IsConnected() && !m_cued && !m_eos;
        m_renderChanged.notify_all();
    }
    if (from == State_Stopped) {
        std::lock_guard<std::mutex> lock(m_windowMutex);
        if (m_window.autoShow != OAFALSE)
            m_window.visible = OATRUE;
    }
    return waiting ? S_FALSE : S_OK;
}

STDMETHODIMP CVideoRenderer::Run(REFERENCE_TIME tStart) {
    CAutoLock hold(&m_csFilter);
    HRESULT hr = CBaseFilter::Run(tStart);
    if (FAILED(hr))
        return hr;
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(m_renderMutex);
        m_renderState = State_Running;
        m_runStart = tStart;
        if (m_pRunClock != nullptr)
            m_pRunClock->Release();
        m_pRunClock = m_pClock;
        if (m_pRunClock != nullptr)
            m_pRunClock->AddRef();
        // End of stream that came while paused completes now.
        complete = m_eos && !m_completeSent;
        m_completeSent = m_completeSent || complete;
        m_renderChanged.notify_all();
    }
    if (complete)
        NotifyEvent(EC_COMPLETE, S_OK, 0);
    return hr;
}

STDMETHODIMP CVideoRenderer::GetState(DWORD dwMSecs, FILTER_STATE* State) {
    CheckPointer(State, E_POINTER);
    const bool connected = m_pInput->IsConnected() != FALSE;
    std::unique_lock<std::mutex> lock(m_renderMutex);
    auto ready = [&] { return m_renderState != State_Paused || !connected || m_cued || m_eos; };
    if (dwMSecs == INFINITE)
        m_renderChanged.wait(lock, ready);
    else
        m_renderChanged.wait_for(lock, std::chrono::milliseconds(dwMSecs), ready);
    *State = m_renderState;
    return ready() ? S_OK : VFW_S_STATE_INTERMEDIATE;
}

void CVideoRenderer::PresentLocked(IMediaSample* pSample) {
    BYTE* data = nullptr;
    pSample->GetPointer(&data);
    LONG length = std::clamp<LONG>(pSample->GetActualDataLength(), 0, pSample->GetSize());
    if (data != nullptr)
        m_lastFrame.assign(data, data + length);
    else
        m_lastFrame.clear();
    REFERENCE_TIME start = 0, end = 0;
    m_lastHasTime = SUCCEEDED(pSample->GetTime(&start, &end));
    m_lastStart = m_lastHasTime ? start : 0;
    if (m_lastHasTime && m_frameTimes.size() < kMmrKeptFrameTimes)
        m_frameTimes.emplace_back(start, end);
    ++m_frameCount;
    if (m_pPosition != nullptr)
        m_pPosition->RegisterMediaTime(pSample);
}

HRESULT CVideoRenderer::Render(IMediaSample* pSample, const AM_MEDIA_TYPE* newType) {
    REFERENCE_TIME start = 0, end = 0;
    const bool timed = SUCCEEDED(pSample->GetTime(&start, &end));
    std::unique_lock<std::mutex> lock(m_renderMutex);
    if (newType != nullptr)
        m_frameType = *newType;
    else if (!m_frameType.IsValid())
        m_frameType = m_pInput->CurrentMediaType();

    for (;;) {
        if (m_flushing || m_renderState == State_Stopped)
            return S_OK;  // dropped: a flush or a stop overtook it
        if (m_renderState == State_Paused) {
            // Shown at once as the paused picture, then held until the graph runs (it has
            // been shown by then) or the sample is flushed away.
            PresentLocked(pSample);
            m_cued = true;
            m_renderChanged.notify_all();
            m_renderChanged.wait(lock, [&] { return m_renderState != State_Paused || m_flushing; });
            return S_OK;
        }
        // Running: wait for the sample's time by the clock, if there are both.
        if (!timed || m_pRunClock == nullptr)
            break;
        REFERENCE_TIME now = 0;
        m_pRunClock->GetTime(&now);
        REFERENCE_TIME due = 0;
        if (__builtin_add_overflow(m_runStart, start, &due))
            due = start > 0 ? INT64_MAX : INT64_MIN;  // a time stamp beyond any clock
        if (now >= due)
            break;
        auto wait = std::chrono::microseconds((due - now) / 10);
        m_renderChanged.wait_for(lock, std::min<std::chrono::microseconds>(wait, kMaxTimedWait));
    }
    PresentLocked(pSample);
    m_renderChanged.notify_all();
    return S_OK;
}

HRESULT CVideoRenderer::EndOfStreamFromPin() {
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(m_renderMutex);
        if (m_flushing)
            return S_OK;
        ++m_eosCount;
        m_eos = true;
        complete = m_renderState == State_Running && !m_completeSent;
        m_completeSent = m_completeSent || complete;
        m_renderChanged.notify_all();
    }
    // From here the position is the stop position.
    if (m_pPosition != nullptr)
        m_pPosition->EOS();
    if (complete)
        NotifyEvent(EC_COMPLETE, S_OK, 0);
    return S_OK;
}

void CVideoRenderer::BeginFlushFromPin() {
    std::lock_guard<std::mutex> lock(m_renderMutex);
    m_flushing = true;
    m_eos = m_completeSent = false;
    m_renderChanged.notify_all();
}

void CVideoRenderer::EndFlushFromPin() {
    {
        std::lock_guard<std::mutex> lock(m_renderMutex);
        m_flushing = false;
        if (m_renderState == State_Paused)
            m_cued = false;  // the next sample is the new paused picture
        m_renderChanged.notify_all();
    }
    if (m_pPosition != nullptr)
        m_pPosition->ResetMediaTime();
}

STDMETHODIMP_(LONG) CVideoRenderer::GetFrameCount() {
    std::lock_guard<std::mutex> lock(m_renderMutex);
    return m_frameCount;
}

STDMETHODIMP CVideoRenderer::GetLastFrame(std::vector<BYTE>* pFrame, AM_MEDIA_TYPE* pmt) {
    CheckPointer(pFrame, E_POINTER);
    std::lock_guard<std::mutex> lock(m_renderMutex);
    *pFrame = m_lastFrame;
    if (pmt != nullptr)
        return CopyMediaType(pmt, &m_frameType);
    return S_OK;
}

STDMETHODIMP CVideoRenderer::GetLastFrameTime(REFERENCE_TIME* pStart) {
    CheckPointer(pStart, E_POINTER);
    std::lock_guard<std::mutex> lock(m_renderMutex);
    *pStart = m_lastStart;
    return m_lastHasTime ? S_OK : S_FALSE;
}

STDMETHODIMP_(LONG) CVideoRenderer::GetEndOfStreamCount() {
    std::lock_guard<std::mutex> lock(m_renderMutex);
    return m_eosCount;
}

STDMETHODIMP CVideoRenderer::GetFrameTimes(
    std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>>* pTimes) {
    CheckPointer(pTimes, E_POINTER);
    std::lock_guard<std::mutex> lock(m_renderMutex);
    *pTimes = m_frameTimes;
    return S_OK;
}

HRESULT CreateVideoRenderer(IUnknown* outer, REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    *ppv = nullptr;
    HRESULT hr = S_OK;
    auto* filter = new (std::nothrow) CVideoRenderer(outer, &hr);
    return QueryNewObject(filter, hr, riid, ppv);
}

}  // namespace mmr::host
