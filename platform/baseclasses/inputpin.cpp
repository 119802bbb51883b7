/*
 * Handles the receiving end of a memory connection. Allocator calls made while connecting settle
 * m_pAllocator, which BreakConnect, Inactive and the destructor later wind down. While streaming,
 * each sample passes CheckStreaming, then has its properties gathered into m_SampleProps, and a
 * type change is put to CheckMediaType. The flags m_bFlushing and m_bRunTimeError link the control
 * calls to the streaming path: once set, they turn samples away until EndFlush or Inactive clears
 * them. Quality messages travel the other way, to a sink or the upstream peer.
 */
#include "platform/baseclasses/inputpin.h"

#include <cstring>
#include <new>

#include "platform/baseclasses/allocator.h"
#include "platform/os/trace.h"

CBaseInputPin::CBaseInputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock,
                             HRESULT* phr, LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT),
      m_pAllocator(nullptr),
      m_bReadOnly(false),
      m_bFlushing(false),
      m_SampleProps() {}

CBaseInputPin::~CBaseInputPin() {
    if (m_pAllocator != nullptr) {
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    // Null here unless the last sample gathered without IMediaSample2 carried a type;
    // DeleteMediaType accepts null.
    DeleteMediaType(m_pSampleTypeCopy);
}

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    // The cast selects the IMemInputPin base, whose address differs from that of the CBasePin part
    // under multiple inheritance.
    if (IsEqualIID(riid, IID_IMemInputPin))
        return GetInterface(static_cast<IMemInputPin*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator) {
    if (ppAllocator == nullptr)
        return E_POINTER;
    *ppAllocator = nullptr;
    CAutoLock lock(m_pLock);
    // Created on first request and kept, so later calls hand out the same allocator until
    // NotifyAllocator or BreakConnect changes it.
    if (m_pAllocator == nullptr) {
        HRESULT hr = CMemAllocator::Create(&m_pAllocator);
        if (FAILED(hr))
            return hr;
    }
    // The pin keeps the reference it already holds; this one belongs to the caller, who must
    // release it.
    m_pAllocator->AddRef();
    *ppAllocator = m_pAllocator;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
    CAutoLock lock(m_pLock);
    IMemAllocator* old = m_pAllocator;
    // AddRef comes before the old allocator's Release: upstream may pass back the one GetAllocator
    // gave it, and releasing first could destroy it. A null argument just clears the member.
    if (pAllocator != nullptr)
        pAllocator->AddRef();
    m_pAllocator = pAllocator;
    if (old != nullptr)
        old->Release();
    m_bReadOnly = bReadOnly != FALSE;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* /*pProps*/) {
    // CBaseOutputPin::DecideAllocator ignores this result and goes on with its zeroed properties,
    // raising only the alignment to 1.
    return E_NOTIMPL;
}

HRESULT CBaseInputPin::BreakConnect() {
    CAutoLock lock(m_pLock);
    if (m_pAllocator != nullptr) {
        // Samples still held downstream of us stay valid; the memory goes when they return.
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    return S_OK;
}

HRESULT CBaseInputPin::Inactive() {
    // Cleared ahead of the allocator check, so an earlier run-time error is forgotten even when
    // VFW_E_NO_ALLOCATOR is returned.
    m_bRunTimeError = false;
    if (m_pAllocator == nullptr)
        return VFW_E_NO_ALLOCATOR;
    m_bFlushing = false;
    return m_pAllocator->Decommit();
}

// The order decides which answer wins: a stopped filter reports VFW_E_WRONG_STATE even in
// mid-flush, and a flush hides a pending run-time error behind S_FALSE.
HRESULT CBaseInputPin::CheckStreaming() {
    if (IsStopped()) {
        MmrTrace("sample while stopped: VFW_E_WRONG_STATE\n");
        return VFW_E_WRONG_STATE;
    }
    if (m_bFlushing)
        return S_FALSE;
    if (m_bRunTimeError) {
        MmrTrace("sample after a run-time error: VFW_E_RUNTIME_ERROR\n");
        return VFW_E_RUNTIME_ERROR;
    }
    return S_OK;
}

STDMETHODIMP CBaseInputPin::Receive(IMediaSample* pSample) {
    if (pSample == nullptr)
        return E_POINTER;
    HRESULT hr = CheckStreaming();
    // Compared with S_OK rather than tested with FAILED, because S_FALSE during a flush must also
    // turn the sample away.
    if (hr != S_OK)
        return hr;

    // The previous copy has to last until now, since m_SampleProps.pMediaType may point to it and
    // a derived pin reads it after Receive returns. A sample turned away above leaves the old
    // properties and copy in place.
    DeleteMediaType(m_pSampleTypeCopy);
    m_pSampleTypeCopy = nullptr;

    IMediaSample2* sample2 = nullptr;
    if (SUCCEEDED(pSample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&sample2))) &&
        sample2 != nullptr) {
        // On this path pMediaType is not ours to free, so m_pSampleTypeCopy stays null.
        hr = sample2->GetProperties(sizeof(m_SampleProps), reinterpret_cast<BYTE*>(&m_SampleProps));
        sample2->Release();
        if (FAILED(hr))
            return hr;
    } else {
        // Only IMediaSample: gather the same properties method by method.
        m_SampleProps = {};
        m_SampleProps.cbData = sizeof(m_SampleProps);
        m_SampleProps.dwStreamId = AM_STREAM_MEDIA;
        hr = pSample->GetTime(&m_SampleProps.tStart, &m_SampleProps.tStop);
        if (SUCCEEDED(hr)) {
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_TIMEVALID;
            // A success code other than S_OK means only the start time is known, so TIMEVALID is
            // set without STOPVALID.
            if (hr == S_OK)
                m_SampleProps.dwSampleFlags |= AM_SAMPLE_STOPVALID;
        }
        if (pSample->IsSyncPoint() == S_OK)
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
        if (pSample->IsPreroll() == S_OK)
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_PREROLL;
        if (pSample->IsDiscontinuity() == S_OK)
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
        AM_MEDIA_TYPE* type = nullptr;
        if (pSample->GetMediaType(&type) == S_OK && type != nullptr) {
            // GetMediaType hands over a structure the receiver must free; m_pSampleTypeCopy owns
            // it while pMediaType merely points to it.
            m_pSampleTypeCopy = type;
            m_SampleProps.pMediaType = type;
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
        } else {
            DeleteMediaType(type);
        }
        pSample->GetPointer(&m_SampleProps.pbBuffer);
        m_SampleProps.lActual = pSample->GetActualDataLength();
        m_SampleProps.cbBuffer = pSample->GetSize();
    }

    if ((m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0) {
        // The cast relies on CMediaType adding no data members or virtual functions to
        // AM_MEDIA_TYPE; adding either would break it.
        const auto* type = reinterpret_cast<const CMediaType*>(m_SampleProps.pMediaType);
        if (type == nullptr || CheckMediaType(type) != S_OK) {
            // Upstream switched to a type we cannot take: the stream cannot go on.
            MmrTrace("sample carries a refused media type: VFW_E_INVALIDMEDIATYPE\n");
            // Set before EndOfStream, so samples that follow get VFW_E_RUNTIME_ERROR from
            // CheckStreaming until a flush ends or the pin goes inactive.
            m_bRunTimeError = true;
            EndOfStream();
            m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
            return VFW_E_INVALIDMEDIATYPE;
        }
    }
    return S_OK;
}

STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples,
                                            LONG* nSamplesProcessed) {
    if (pSamples == nullptr || nSamplesProcessed == nullptr)
        return E_POINTER;
    HRESULT hr = S_OK;
    *nSamplesProcessed = 0;
    while (nSamples-- > 0) {
        // The processed count doubles as the index. If the second of three samples returns
        // S_FALSE, the loop stops with a count of 1 and returns S_FALSE. A zero or negative
        // nSamples gives S_OK and a count of 0.
        hr = Receive(pSamples[*nSamplesProcessed]);
        if (hr != S_OK)
            break;
        ++*nSamplesProcessed;
    }
    return hr;
}

STDMETHODIMP CBaseInputPin::ReceiveCanBlock() {
    int outputs = 0;
    int count = m_pFilter->GetPinCount();
    for (int i = 0; i < count; ++i) {
        CBasePin* pin = m_pFilter->GetPin(i);
        if (pin == nullptr)
            continue;
        PIN_DIRECTION dir;
        if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT)
            continue;
        // Counted before the connection check, so a filter whose sole output is unconnected
        // answers S_FALSE, while one without outputs answers S_OK.
        ++outputs;
        IPin* connected = pin->GetConnected();
        if (connected == nullptr)
            continue;
        IMemInputPin* input = nullptr;
        if (SUCCEEDED(
                connected->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input))) &&
            input != nullptr) {
            HRESULT hr = input->ReceiveCanBlock();
            input->Release();
            // Only a definite S_FALSE rules out blocking; an error code is treated as "may block".
            // One such output settles the answer for the whole filter.
            if (hr != S_FALSE)
                return S_OK;
        } else {
            // Not a memory transport: assume it may block.
            return S_OK;
        }
    }
    return outputs == 0 ? S_OK : S_FALSE;
}

STDMETHODIMP CBaseInputPin::BeginFlush() {
    CAutoLock lock(m_pLock);
    m_bFlushing = true;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush() {
    CAutoLock lock(m_pLock);
    m_bFlushing = false;
    // Ending a flush also lifts a run-time error, so samples are accepted again without stopping
    // the filter.
    m_bRunTimeError = false;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::Notify(IBaseFilter* /*pSender*/, Quality q) {
    return PassNotify(q);
}

HRESULT CBaseInputPin::PassNotify(Quality& q) {
    // A sink, when set, takes the message instead of the upstream peer, and its result is returned
    // as it is.
    if (m_pQSink != nullptr)
        return m_pQSink->Notify(m_pFilter, q);
    IPin* peer = LoadConnected();
    if (peer == nullptr)
        return VFW_E_NOT_FOUND;
    IQualityControl* upstream = nullptr;
    HRESULT hr = peer->QueryInterface(IID_IQualityControl, reinterpret_cast<void**>(&upstream));
    if (FAILED(hr) || upstream == nullptr)
        return VFW_E_NOT_FOUND;
    hr = upstream->Notify(m_pFilter, q);
    upstream->Release();
    return hr;
}
