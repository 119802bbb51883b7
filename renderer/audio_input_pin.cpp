// The audio input: AUDIO_FORMAT for every proposed type, samples paced against the video
// input and sent unchanged, and the filter's end of stream and flushes while no video input
// is connected.
#include "renderer/audio_input_pin.h"

#include <new>

#include "common/audio_seeking.h"
#include "netserver/media_type.h"
#include "platform/os/trace.h"
#include "renderer/mmrfilter.h"
#include "renderer/pacing.h"
#include "renderer/peer_class.h"

// The filter's m_csFilter is handed to the base class as the pin's lock, so every CAutoLock on
// m_pLock below holds the filter's own lock.
CMMRAudioInputPin::CMMRAudioInputPin(LPCTSTR pObjectName, CTaviMMRFilter* pFilter, HRESULT* phr,
                                     LPCWSTR pName)
    : CBaseInputPin(pObjectName, pFilter, &pFilter->m_csFilter, phr, pName), m_pMMRFilter(pFilter) {
    // A local result, not *phr: failing to make the seeking object leaves a working pin that
    // merely lacks the seeking interfaces.
    HRESULT hr = S_OK;
    // References count on this pin, and through it on the filter.
    m_pSeeking = new (std::nothrow) CMMRAudioSeeking(
        NAME("Audio Seeking"), static_cast<IPin*>(this), &hr, static_cast<IPin*>(this));
    if (m_pSeeking != nullptr && FAILED(hr)) {
        delete m_pSeeking;
        m_pSeeking = nullptr;
    }
}

CMMRAudioInputPin::~CMMRAudioInputPin() {
    delete m_pSeeking;
}

STDMETHODIMP CMMRAudioInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    if ((IsEqualIID(riid, IID_IMediaPosition) || IsEqualIID(riid, IID_IMediaSeeking)) &&
        m_pSeeking != nullptr)
        return m_pSeeking->NonDelegatingQueryInterface(riid, ppv);
    return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CMMRAudioInputPin::CheckMediaType(const CMediaType* pmt) {
    CheckPointer(pmt, E_POINTER);
    CAutoLock lock(m_pLock);
    const bool audio = IsEqualGUID(pmt->majortype, MEDIATYPE_Audio);
    // Without a link there is no client to ask, so any audio type passes; with one, each proposal
    // costs a round trip made under the filter lock.
    if (!m_pMMRFilter->m_link.Present())
        return audio ? S_OK : E_INVALIDARG;
    if (!audio || m_pMMRFilter->m_bLinkFailed)
        return E_INVALIDARG;
    const std::vector<uint8_t> record = mmr::MmrEncodeMediaType(*pmt);
    if (record.empty())
        return E_INVALIDARG;  // a format block announced but missing: nothing to tell
    const int32_t status = m_pMMRFilter->SendCommand(mmr::AUDIO_FORMAT, record.data(),
                                                     record.size(), mmr::kMmrCommandWait);
    MmrTrace("Audio Subtype Sent %d:", status);
    return status == 0 ? S_OK : E_INVALIDARG;
}

HRESULT CMMRAudioInputPin::SetMediaType(const CMediaType* pmt) {
    CAutoLock lock(m_pLock);
    return CBasePin::SetMediaType(pmt);
}

STDMETHODIMP CMMRAudioInputPin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
    // Runs before the base class looks at the type, so a failed check on the peer's filter class
    // ends the connection without proposing anything to the client.
    HRESULT hr = mmr::renderer::CheckPeerFilterClass(
        pConnector, {&CLSID_TaviMMRFilter, &mmr::renderer::kUrlSourceFilterClsid,
                     &mmr::renderer::kConflictFilterClsid});
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::ReceiveConnection(pConnector, pmt);
}

STDMETHODIMP CMMRAudioInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
    CAutoLock lock(m_pLock);
    if (pAllocator == nullptr)
        return E_FAIL;
    return CBaseInputPin::NotifyAllocator(pAllocator, bReadOnly);
}

void CMMRAudioInputPin::Pace(IMediaSample* pSample) {
    CTaviMMRFilter* f = m_pMMRFilter;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    const bool timed = pSample->GetTime(&start, &stop) == S_OK;
    if (f->m_State != State_Running || !timed)
        return;
    for (int round = 0; round < mmr::renderer::kPacingMaxRounds && !f->m_bLinkFailed; ++round) {
        int64_t video = 0;
        if (!mmr::renderer::PacingReference(f->m_lastAudioStart, f->m_lastVideoStart,
                                            f->VideoConnected() && !f->m_bVideoEnded, &video) ||
            start - video < mmr::renderer::kPacingLead)
            return;
        mmr::renderer::PacingSleep();
        if (f->m_State != State_Running)
            return;
    }
}

STDMETHODIMP CMMRAudioInputPin::Receive(IMediaSample* pSample) {
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK)
        return hr;
    CAutoLock stream(&m_pMMRFilter->m_csStream);
    Pace(pSample);
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    if (pSample->GetTime(&start, &stop) == S_OK)
        m_pMMRFilter->m_lastAudioStart.Set(start);
    return m_pMMRFilter->SendSample(pSample, false);
}

STDMETHODIMP CMMRAudioInputPin::EndOfStream() {
    {
        CAutoLock lock(m_pLock);
        if (IsFlushing())
            return S_OK;  // the end of a stream that is being flushed away
        CBasePin::EndOfStream();
    }
    // Without the pin lock: END_OF_STREAM may wait for the client's TCP window, and Stop,
    // which takes that lock, must still reach the bound it puts on a blocked send.
    m_pMMRFilter->InputEnded(false);
    return S_OK;
}

STDMETHODIMP CMMRAudioInputPin::BeginFlush() {
    CAutoLock lock(m_pLock);
    HRESULT hr = CBaseInputPin::BeginFlush();
    // With a video input too, a splitter may flush this input before (or after) that one:
    // the flush is told to the client by whichever input begins first.
    HRESULT announced = m_pMMRFilter->BeginInputFlush(false);
    if (!m_pMMRFilter->VideoConnected())
        return announced == S_FALSE ? S_OK : announced;
    return hr;
}

STDMETHODIMP CMMRAudioInputPin::EndFlush() {
    CTaviMMRFilter* f = m_pMMRFilter;
    // Before the pin lock, as the video input does: the packet may wait for the client.
    if (f->m_link.Present() && !f->m_bLinkFailed && f->m_bAudioEndFlushOwed.exchange(false)) {
        MmrTrace("Sending AUDIO_END_FLUSH to client\n");
        if (f->SendAVData({mmr::MmrAvHeader::Control(mmr::AUDIO_END_FLUSH), nullptr}) != 0) {
            f->m_bLinkFailed = true;
            if (f->m_State == State_Running)
                f->RaiseComplete();
        }
    }
    CAutoLock lock(m_pLock);
    HRESULT hr = CBaseInputPin::EndFlush();
    if (!f->VideoConnected())
        return f->EndFlush();
    return hr;
}
