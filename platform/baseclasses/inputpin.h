// CBaseInputPin: an input pin that takes samples through IMemInputPin — allocator
// negotiation, flushing, the streaming checks and the sample properties a derived pin reads.
#pragma once

#include "platform/baseclasses/pin.h"

class CBaseInputPin : public CBasePin, public IMemInputPin {
public:
    CBaseInputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                  LPCWSTR pName);
    ~CBaseInputPin() override;

    DECLARE_IUNKNOWN
    // Adds IMemInputPin.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMemInputPin
    // Our own CMemAllocator unless upstream has told us of one.
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    // Takes the allocator upstream decided on; bReadOnly says samples must not be written.
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    // The streaming check, then the sample's properties into m_SampleProps; a sample that
    // carries a new media type is checked with CheckMediaType and refused with
    // VFW_E_INVALIDMEDIATYPE (a run-time error: end of stream and EC_ERRORABORT) when it does
    // not pass. A derived pin calls this first and acts on S_OK.
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, LONG nSamples,
                                 LONG* nSamplesProcessed) override;
    // S_OK when a downstream Receive may block (or there is nothing downstream).
    STDMETHODIMP ReceiveCanBlock() override;

    // IPin. BeginFlush/EndFlush only move m_bFlushing; a derived pin flushes downstream.
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    // IQualityControl: passes the message upstream (PassNotify).
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;
    HRESULT PassNotify(Quality& q);

    // Releases the allocator.
    HRESULT BreakConnect() override;
    // Decommits the allocator, which releases an upstream thread waiting in GetBuffer.
    HRESULT Inactive() override;

    // VFW_E_WRONG_STATE when stopped, S_FALSE while flushing, VFW_E_RUNTIME_ERROR after a
    // run-time error, else S_OK.
    virtual HRESULT CheckStreaming();

    BOOL IsReadOnly() const { return m_bReadOnly; }
    BOOL IsFlushing() const { return m_bFlushing; }
    // Properties of the sample last passed to Receive.
    AM_SAMPLE2_PROPERTIES* SampleProps() { return &m_SampleProps; }

protected:
    IMemAllocator* m_pAllocator;  // guarded by *m_pLock; holds a reference
    bool m_bReadOnly;
    std::atomic<bool> m_bFlushing;        // set by the flushing thread, read by the streaming one
    AM_SAMPLE2_PROPERTIES m_SampleProps;  // streaming thread only

private:
    // A media type copied off a sample without IMediaSample2, owned until the next sample.
    AM_MEDIA_TYPE* m_pSampleTypeCopy = nullptr;  // streaming thread only
};
