#include "platform/baseclasses/outputpin.h"

#include <new>

#include "platform/baseclasses/allocator.h"
#include "platform/os/trace.h"

CBaseOutputPin::CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock,
                               HRESULT* phr, LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT),
      m_pAllocator(nullptr),
      m_pInputPin(nullptr) {}

CBaseOutputPin::~CBaseOutputPin() {
    if (m_pAllocator != nullptr)
        m_pAllocator->Release();
    if (m_pInputPin != nullptr)
        m_pInputPin->Release();
}

HRESULT CBaseOutputPin::CheckConnect(IPin* pPin) {
    HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr))
        return hr;
    IMemInputPin* input = nullptr;
    hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input));
    if (FAILED(hr) || input == nullptr) {
        MmrTrace("peer has no memory transport: VFW_E_NO_TRANSPORT\n");
        return VFW_E_NO_TRANSPORT;
    }
    if (m_pInputPin != nullptr)
        m_pInputPin->Release();
    m_pInputPin = input;
    return S_OK;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin* /*pReceivePin*/) {
    return DecideAllocator(m_pInputPin, &m_pAllocator);
}

HRESULT CBaseOutputPin::BreakConnect() {
    if (m_pAllocator != nullptr) {
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    if (m_pInputPin != nullptr) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    return S_OK;
}

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
    if (pPin == nullptr || ppAlloc == nullptr)
        return E_POINTER;
    if (*ppAlloc != nullptr) {
        (*ppAlloc)->Release();
        *ppAlloc = nullptr;
    }
    ALLOCATOR_PROPERTIES props = {};
    pPin->GetAllocatorRequirements(&props);  // a pin without requirements says E_NOTIMPL
    if (props.cbAlign == 0)
        props.cbAlign = 1;

    // Sizes the allocator that `hr` and *ppAlloc say was got and hands it downstream; lets it
    // go again when that fails.
    auto tryAllocator = [&](HRESULT hr) {
        if (SUCCEEDED(hr) && *ppAlloc == nullptr)
            hr = E_NOINTERFACE;  // none was handed out
        if (SUCCEEDED(hr))
            hr = DecideBufferSize(*ppAlloc, &props);
        if (SUCCEEDED(hr))
            hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
        if (SUCCEEDED(hr))
            return S_OK;
        if (*ppAlloc != nullptr) {
            (*ppAlloc)->Release();
            *ppAlloc = nullptr;
        }
        return hr;
    };
    // The downstream pin's allocator first, otherwise our own.
    if (SUCCEEDED(tryAllocator(pPin->GetAllocator(ppAlloc))))
        return S_OK;
    return tryAllocator(InitAllocator(ppAlloc));
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc) {
    if (ppAlloc == nullptr)
        return E_POINTER;
    return CMemAllocator::Create(ppAlloc);
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                          REFERENCE_TIME* pEndTime, DWORD dwFlags) {
    if (m_pAllocator == nullptr)
        return E_NOINTERFACE;
    return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample) {
    if (m_pInputPin == nullptr)
        return VFW_E_NOT_CONNECTED;
    return m_pInputPin->Receive(pSample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
    // One read of the peer: a disconnect on another thread cannot change it between the
    // check and the call.
    IPin* peer = LoadConnected();
    if (peer == nullptr)
        return VFW_E_NOT_CONNECTED;
    return peer->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
    // One read of the peer: a disconnect on another thread cannot change it between the
    // check and the call.
    IPin* peer = LoadConnected();
    if (peer == nullptr)
        return VFW_E_NOT_CONNECTED;
    return peer->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
    // One read of the peer: a disconnect on another thread cannot change it between the
    // check and the call.
    IPin* peer = LoadConnected();
    if (peer == nullptr)
        return VFW_E_NOT_CONNECTED;
    return peer->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                                          double dRate) {
    // One read of the peer: a disconnect on another thread cannot change it between the
    // check and the call.
    IPin* peer = LoadConnected();
    if (peer == nullptr)
        return VFW_E_NOT_CONNECTED;
    return peer->NewSegment(tStart, tStop, dRate);
}

HRESULT CBaseOutputPin::Active() {
    if (m_pAllocator == nullptr)
        return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
    m_bRunTimeError = false;
    if (m_pAllocator == nullptr)
        return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Decommit();
}

STDMETHODIMP CBaseOutputPin::EndOfStream() {
    return E_UNEXPECTED;
}

STDMETHODIMP CBaseOutputPin::BeginFlush() {
    return E_UNEXPECTED;
}

STDMETHODIMP CBaseOutputPin::EndFlush() {
    return E_UNEXPECTED;
}
