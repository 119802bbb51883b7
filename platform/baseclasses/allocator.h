// CBaseAllocator: IMemAllocator over a free list of CMediaSample — properties, commit and
// decommit, a GetBuffer that blocks until a sample is free or the allocator is decommitted.
// CMemAllocator: the allocator of plain memory that output pins fall back on.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/baseclasses/sample.h"
#include "platform/baseclasses/sync.h"

class CBaseAllocator : public CUnknown, public IMemAllocator, public CCritSec {
public:
    CBaseAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, BOOL bEvent = TRUE,
                   BOOL fEnableReleaseCallback = FALSE);
    ~CBaseAllocator() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // VFW_E_ALREADY_COMMITTED while committed, VFW_E_BUFFERS_OUTSTANDING while samples are
    // out; the actual properties may differ from the request (see CMemAllocator).
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                               ALLOCATOR_PROPERTIES* pActual) override;
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    // Allocates the samples; a commit during a pending decommit just cancels the decommit.
    STDMETHODIMP Commit() override;
    // From now on GetBuffer fails with VFW_E_NOT_COMMITTED, waiting callers included. The
    // memory goes once every sample is back; samples still held stay valid until then.
    STDMETHODIMP Decommit() override;
    // Waits for a free sample (AM_GBF_NOWAIT: VFW_E_TIMEOUT instead of waiting).
    STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime,
                           REFERENCE_TIME* pEndTime, DWORD dwFlags) override;
    // Called by a sample's last Release.
    STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

    // Test and diagnostics: callers blocked in GetBuffer.
    LONG WaitingCount();

protected:
    // A singly linked list of samples through CMediaSample::m_pNext.
    class CSampleList {
    public:
        CSampleList() = default;
        int GetCount() const { return m_nOnList; }
        void Add(CMediaSample* pSample);
        CMediaSample* RemoveHead();
        CMediaSample* Head() const { return m_List; }
        static CMediaSample* Next(CMediaSample* pSample) { return pSample->m_pNext; }

    private:
        CMediaSample* m_List = nullptr;
        int m_nOnList = 0;
    };

    // Must be supplied: create m_lCount samples of m_lSize bytes onto m_lFree (the base
    // checks the properties are set), and free them once they are all back.
    virtual HRESULT Alloc();
    virtual void Free() = 0;

    CSampleList m_lFree;         // guarded by this (the allocator's CCritSec)
    LONG m_lAllocated;           // guarded by this: samples in existence
    LONG m_lCount;               // guarded by this
    LONG m_lSize;                // guarded by this
    LONG m_lAlignment;           // guarded by this
    LONG m_lPrefix;              // guarded by this
    BOOL m_bChanged;             // guarded by this: properties changed since the last Alloc
    BOOL m_bCommitted;           // guarded by this
    BOOL m_bDecommitInProgress;  // guarded by this: decommitted with samples still out

    // VFW_E_ALREADY_COMMITTED or VFW_E_BUFFERS_OUTSTANDING while the properties may not
    // change; called with the allocator's lock held.
    HRESULT CheckPropertiesChangeable() const;
    // The properties in force, for the caller; called with the allocator's lock held.
    void GetPropertiesLocked(ALLOCATOR_PROPERTIES* pProps) const;

private:
    // Wakes callers blocked in GetBuffer: a sample came back, or the allocator was
    // decommitted. Called with the allocator's lock held.
    void WakeWaiters();

    LONG m_lWaiting = 0;  // guarded by this: callers waiting for a sample
    // Wake-ups handed to waiters, a counting semaphore on standard C++.
    std::mutex m_wakeMutex;
    std::condition_variable m_wakeCond;
    LONG m_lWakeups = 0;  // guarded by m_wakeMutex
};

class CMemAllocator : public CBaseAllocator {
public:
    CMemAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
    ~CMemAllocator() override;

    // Alignment must be a power of two (VFW_E_BADALIGN); each buffer's size plus prefix is
    // rounded up to the alignment.
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                               ALLOCATOR_PROPERTIES* pActual) override;

    static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
    // A new allocator, referenced for the caller: what pins without an allocator of their
    // own fall back on.
    static HRESULT Create(IMemAllocator** ppAlloc);

protected:
    HRESULT Alloc() override;
    // Keeps the memory for the next Commit; it is released when the properties change or
    // the allocator goes.
    void Free() override;
    void ReallyFree();

    LPBYTE m_pBuffer;  // guarded by this: one block for all samples
};
