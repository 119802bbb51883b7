/*
 * Accepts RGB video on one input pin and keeps what was shown for later inspection. A sample goes
 * from the pin's Receive to Render, which hands it to the clocked sink, and the sink calls
 * PresentLocked back to record the bytes, times and count. Those records share m_renderMutex, the
 * sink's own mutex, with the methods that read them out, while the window state has a separate
 * mutex.
 */
#include "platform/host/graph/video_renderer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/host/graph/new_object.h"
#include "platform/os/trace.h"

namespace mmr::host {
namespace {

// Applies to the width and to either sign of the height, which also keeps std::abs of an accepted
// height from overflowing.
constexpr LONG kMaxDimension = 16384;

// The three colour masks lie directly behind the 88-byte VIDEOINFOHEADER, so the format block must
// have at least 100 bytes before they are read.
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
    : ClockedSinkInputPin(NAME("Video Renderer input pin"), pRenderer, pLock, phr, u"Input",
                          &pRenderer->m_sink),
      m_pRenderer(pRenderer) {}

HRESULT CVideoRendererInputPin::CheckMediaType(const CMediaType* pmt) {
    CheckPointer(pmt, E_POINTER);
    if (*pmt->Type() != MEDIATYPE_Video || *pmt->FormatType() != FORMAT_VideoInfo ||
        pmt->Format() == nullptr || pmt->FormatLength() < sizeof(VIDEOINFOHEADER))
        return VFW_E_TYPE_NOT_ACCEPTED;
    // The header may be read only now that the format type, pointer and length have been checked.
    const BITMAPINFOHEADER* bmi = HEADER(pmt->Format());
    if (bmi->biWidth <= 0 || bmi->biWidth > kMaxDimension || bmi->biHeight == 0 ||
        bmi->biHeight < -kMaxDimension || bmi->biHeight > kMaxDimension)
        return VFW_E_TYPE_NOT_ACCEPTED;
    const GUID& sub = *pmt->Subtype();
    // A 16-bit BI_RGB bitmap is 5-5-5 by definition, so RGB555 may come without masks, while
    // RGB565 has to prove its layout with BI_BITFIELDS and the right masks. An unlisted subtype
    // leaves ok false.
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
    // m_mt already holds the agreed type here, and the window defaults change only if the base
    // class accepts the connection.
    if (SUCCEEDED(hr))
        m_pRenderer->OnConnected(m_mt);
    return hr;
}

STDMETHODIMP CVideoRendererInputPin::Receive(IMediaSample* pSample) {
    HRESULT hr = CBaseInputPin::Receive(pSample);
    // Compares with S_OK rather than using FAILED, because S_FALSE (the pin is flushing, for
    // instance) also means that the sample must not be shown.
    if (hr != S_OK)
        return hr;
    // The type pointer counts only when the sample's flags announce a change; otherwise Render
    // keeps the type it has.
    const AM_MEDIA_TYPE* newType = (SampleProps()->dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0
                                       ? SampleProps()->pMediaType
                                       : nullptr;
    return m_pRenderer->Render(pSample, newType);
}

// --- filter ------------------------------------------------------------------------------

CVideoRenderer::CVideoRenderer(LPUNKNOWN pUnk, HRESULT* phr)
    : ClockedRenderer(NAME("Video Renderer"), pUnk, CLSID_VideoRenderer, phr) {
    // Created in the constructor body because the pin is given the address of the inherited
    // m_sink, which exists by then.
    AttachPin(new (std::nothrow) CVideoRendererInputPin(this, &m_csFilter, phr),
              NAME("Video Renderer seeking"), phr);
}

STDMETHODIMP CVideoRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IVideoWindow)
        return GetInterface(static_cast<IVideoWindow*>(this), ppv);
    if (riid == IID_IBasicVideo)
        return GetInterface(static_cast<IBasicVideo*>(this), ppv);
    if (riid == IID_IMmrVideoRendererInfo)
        return GetInterface(static_cast<IMmrVideoRendererInfo*>(this), ppv);
    return ClockedRenderer::NonDelegatingQueryInterface(riid, ppv);
}

void CVideoRenderer::OnPause(FILTER_STATE from) {
    // Only the step from stopped to paused shows the window. Pausing from running leaves it alone,
    // so a window the application hid during playback stays hidden.
    if (from != State_Stopped)
        return;
    std::lock_guard<std::mutex> lock(m_windowMutex);
    if (m_window.autoShow != OAFALSE)
        m_window.visible = OATRUE;
}

// Takes no lock itself: m_renderMutex must be held by the caller.
void CVideoRenderer::PresentLocked(IMediaSample* pSample) {
    BYTE* data = nullptr;
    pSample->GetPointer(&data);
    // Keeps the copy within the sample's buffer whatever length the sample reports.
    LONG length = std::clamp<LONG>(pSample->GetActualDataLength(), 0, pSample->GetSize());
    if (data != nullptr)
        m_lastFrame.assign(data, data + length);
    else
        m_lastFrame.clear();
    REFERENCE_TIME start = 0, end = 0;
    // A sample with a start but no stop time still counts as timed, as GetTime then returns a
    // success code.
    m_lastHasTime = SUCCEEDED(pSample->GetTime(&start, &end));
    m_lastStart = m_lastHasTime ? start : 0;
    // Once the list is full, frames are still counted but their times are dropped. Untimed samples
    // are left out too, so an index here is not a frame number.
    if (m_lastHasTime && m_frameTimes.size() < kMmrKeptFrameTimes)
        m_frameTimes.emplace_back(start, end);
    ++m_frameCount;
    if (m_pPosition != nullptr)
        m_pPosition->RegisterMediaTime(pSample);
}

HRESULT CVideoRenderer::Render(IMediaSample* pSample, const AM_MEDIA_TYPE* newType) {
    std::unique_lock<std::mutex> lock(m_renderMutex);
    // A new type stays in force for the samples after it. Without one, the first sample takes the
    // connection's type.
    if (newType != nullptr)
        m_frameType = *newType;
    else if (!m_frameType.IsValid())
        m_frameType = m_pInput->CurrentMediaType();
    m_sink.Render(lock, pSample, ClockedSink::Cue::kShowAtOnce,
                  [this](IMediaSample* s) { PresentLocked(s); });
    return S_OK;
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
    // S_FALSE with a start of 0 means that the last frame had no time or that nothing has been
    // shown, which sets it apart from a frame really stamped 0.
    return m_lastHasTime ? S_OK : S_FALSE;
}

STDMETHODIMP_(LONG) CVideoRenderer::GetEndOfStreamCount() {
    return m_sink.EndOfStreamCount();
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
