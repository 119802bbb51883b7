// CBaseOutputPin: an output pin that delivers samples to a downstream IMemInputPin — the
// allocator decision, delivery buffers and the Deliver* calls.
#pragma once

#include "platform/baseclasses/pin.h"

class CBaseOutputPin : public CBasePin {
public:
    CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                   LPCWSTR pName);
    ~CBaseOutputPin() override;

    // Takes the downstream pin's IMemInputPin (VFW_E_NO_TRANSPORT without one).
    HRESULT CheckConnect(IPin* pPin) override;
    // Decides the allocator.
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    // Releases the allocator and the downstream IMemInputPin.
    HRESULT BreakConnect() override;

    // The downstream pin's allocator first, else our own CMemAllocator; DecideBufferSize
    // sizes it and the downstream pin is told the result.
    virtual HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc);
    // Must be supplied: set the buffer count and size on the allocator.
    virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pprop) = 0;
    // A new CMemAllocator, with one reference.
    virtual HRESULT InitAllocator(IMemAllocator** ppAlloc);

    // An empty sample from the allocator; blocks while none is free.
    virtual HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                      REFERENCE_TIME* pEndTime, DWORD dwFlags);
    virtual HRESULT Deliver(IMediaSample* pSample);
    virtual HRESULT DeliverEndOfStream();
    virtual HRESULT DeliverBeginFlush();
    virtual HRESULT DeliverEndFlush();
    virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

    // Commit / decommit the allocator with the filter's state.
    HRESULT Active() override;
    HRESULT Inactive() override;

    // An output pin receives no stream control calls.
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

protected:
    IMemAllocator* m_pAllocator;  // guarded by *m_pLock; holds a reference
    IMemInputPin* m_pInputPin;    // guarded by *m_pLock; holds a reference

    friend class CTransformFilter;
};
