// CMediaSample: a buffer handed out by an allocator, with its times, flags and an optional
// media type. Its last Release gives it back to the allocator instead of deleting it.
#pragma once

#include <atomic>

#include "platform/dshow/dshow.h"

class CBaseAllocator;

class CMediaSample : public IMediaSample2 {
public:
    CMediaSample(LPCTSTR pName, CBaseAllocator* pAllocator, HRESULT* phr, LPBYTE pBuffer = nullptr,
                 LONG length = 0);
    virtual ~CMediaSample();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    // At 0 the flags, times and media type are cleared and the sample returns to its
    // allocator's free list.
    STDMETHODIMP_(ULONG) Release() override;

    // IMediaSample
    STDMETHODIMP GetPointer(BYTE** ppBuffer) override;
    STDMETHODIMP_(LONG) GetSize() override;
    // VFW_E_SAMPLE_TIME_NOT_SET without times; VFW_S_NO_STOP_TIME (stop = start + 1) with a
    // start only.
    STDMETHODIMP GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    // A null start clears both; a null end sets the start only.
    STDMETHODIMP SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    STDMETHODIMP IsSyncPoint() override;
    STDMETHODIMP SetSyncPoint(BOOL bIsSyncPoint) override;
    STDMETHODIMP IsPreroll() override;
    STDMETHODIMP SetPreroll(BOOL bIsPreroll) override;
    STDMETHODIMP_(LONG) GetActualDataLength() override;
    // VFW_E_BUFFER_OVERFLOW beyond the buffer's size.
    STDMETHODIMP SetActualDataLength(LONG lActual) override;
    // S_FALSE (and null) unless the type changed with this sample; else a task-allocated
    // copy the caller frees with DeleteMediaType.
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
    // A null type clears it.
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
    STDMETHODIMP IsDiscontinuity() override;
    STDMETHODIMP SetDiscontinuity(BOOL bDiscontinuity) override;
    STDMETHODIMP GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
    STDMETHODIMP SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;

    // IMediaSample2: the properties as one structure (pMediaType points at the sample's own
    // copy, valid while the sample is held).
    STDMETHODIMP GetProperties(DWORD cbProperties, BYTE* pbProperties) override;
    STDMETHODIMP SetProperties(DWORD cbProperties, const BYTE* pbProperties) override;

    // Points the sample at a buffer of its allocator.
    HRESULT SetPointer(BYTE* ptr, LONG cBytes);

protected:
    friend class CBaseAllocator;
    friend class CMemAllocator;

    // A flag beyond the AM_SAMPLE_* ones: media times are set.
    static constexpr DWORD kMediaTimeValid = 0x20;

    // The fields below belong to whoever holds the sample.
    DWORD m_dwFlags;  // AM_SAMPLE_* flags and kMediaTimeValid
    DWORD m_dwTypeSpecificFlags;
    BYTE* m_pBuffer;
    LONG m_lActual;
    LONG m_cbBuffer;
    CBaseAllocator* m_pAllocator;
    CMediaSample* m_pNext;  // guarded by the allocator's lock: free-list link
    REFERENCE_TIME m_Start;
    REFERENCE_TIME m_End;
    LONGLONG m_MediaStart;
    LONGLONG m_MediaEnd;
    AM_MEDIA_TYPE* m_pMediaType;
    DWORD m_dwStreamId;

public:
    std::atomic<LONG> m_cRef;
};
