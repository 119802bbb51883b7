/*
 * Lends out a fixed pool of media samples and takes them back, letting callers sleep while the
 * pool is empty. SetProperties stores the layout, Commit has Alloc build the samples onto the free
 * list, GetBuffer pops one and ReleaseBuffer pushes it back. Decommit stops the lending at once,
 * but the switch to the freed state waits for the last sample out. The object's lock guards this
 * state, and a second mutex guards only the count of wakeups that sleepers consume. CMemAllocator
 * supplies the memory and keeps it across a decommit for reuse.
 */
#include "platform/baseclasses/allocator.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/os/trace.h"

// The list is threaded through the samples themselves, so adding cannot fail, and a sample may be
// on one list only. The sample returned last is lent out first.
void CBaseAllocator::CSampleList::Add(CMediaSample* pSample) {
    pSample->m_pNext = m_List;
    m_List = pSample;
    ++m_nOnList;
}

CMediaSample* CBaseAllocator::CSampleList::RemoveHead() {
    CMediaSample* sample = m_List;
    if (sample != nullptr) {
        m_List = sample->m_pNext;
        sample->m_pNext = nullptr;
        --m_nOnList;
    }
    return sample;
}

// The zero count, size and alignment make Alloc refuse until SetProperties has stored real values.
CBaseAllocator::CBaseAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* /*phr*/, BOOL /*bEvent*/,
                               BOOL /*fEnableReleaseCallback*/)
    : CUnknown(pName, pUnk),
      m_lAllocated(0),
      m_lCount(0),
      m_lSize(0),
      m_lAlignment(0),
      m_lPrefix(0),
      m_bChanged(FALSE),
      m_bCommitted(FALSE),
      m_bDecommitInProgress(FALSE) {}

CBaseAllocator::~CBaseAllocator() = default;

STDMETHODIMP CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IMemAllocator))
        return GetInterface(static_cast<IMemAllocator*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Takes the request as it is; CMemAllocator overrides this to check and round it.
STDMETHODIMP CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                                           ALLOCATOR_PROPERTIES* pActual) {
    if (pRequest == nullptr || pActual == nullptr)
        return E_POINTER;
    CAutoLock lock(this);
    *pActual = {};
    if (HRESULT hr = CheckPropertiesChangeable(); FAILED(hr))
        return hr;
    *pActual = *pRequest;
    m_lSize = pRequest->cbBuffer;
    m_lCount = pRequest->cBuffers;
    m_lAlignment = pRequest->cbAlign;
    m_lPrefix = pRequest->cbPrefix;
    m_bChanged = TRUE;
    return S_OK;
}

STDMETHODIMP CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
    if (pProps == nullptr)
        return E_POINTER;
    CAutoLock lock(this);
    GetPropertiesLocked(pProps);
    return S_OK;
}

// The caller holds the lock. A free list shorter than m_lAllocated means that samples laid out by
// the old properties are still in use.
HRESULT CBaseAllocator::CheckPropertiesChangeable() const {
    if (m_bCommitted) {
        MmrTrace("allocator is committed: VFW_E_ALREADY_COMMITTED\n");
        return VFW_E_ALREADY_COMMITTED;
    }
    if (m_bDecommitInProgress || m_lAllocated != m_lFree.GetCount()) {
        MmrTrace("allocator has samples out: VFW_E_BUFFERS_OUTSTANDING\n");
        return VFW_E_BUFFERS_OUTSTANDING;
    }
    return S_OK;
}

void CBaseAllocator::GetPropertiesLocked(ALLOCATOR_PROPERTIES* pProps) const {
    pProps->cBuffers = m_lCount;
    pProps->cbBuffer = m_lSize;
    pProps->cbAlign = m_lAlignment;
    pProps->cbPrefix = m_lPrefix;
}

HRESULT CBaseAllocator::Alloc() {
    // A prefix of 0 is valid, while the other three must be positive.
    if (m_lCount <= 0 || m_lSize <= 0 || m_lAlignment <= 0 || m_lPrefix < 0) {
        MmrTrace("allocator properties not set: VFW_E_SIZENOTSET\n");
        return VFW_E_SIZENOTSET;
    }
    // S_FALSE: the samples of the last Alloc still fit.
    return m_bChanged ? S_OK : S_FALSE;
}

STDMETHODIMP CBaseAllocator::Commit() {
    CAutoLock lock(this);
    if (m_bCommitted)
        return S_OK;
    // Clearing the flag also stops ReleaseBuffer from calling Free when the last sample returns.
    if (m_bDecommitInProgress) {
        // The samples are still there: take them back into service.
        m_bDecommitInProgress = FALSE;
        m_bCommitted = TRUE;
        return S_OK;
    }
    // The override in CMemAllocator locks again, so the object's lock has to be re-entrant.
    HRESULT hr = Alloc();
    if (FAILED(hr))
        return hr;
    m_bCommitted = TRUE;
    return S_OK;
}

STDMETHODIMP CBaseAllocator::Decommit() {
    CAutoLock lock(this);
    if (!m_bCommitted)
        return S_OK;
    m_bCommitted = FALSE;
    // With 4 samples allocated and 3 on the free list, the pool stays until ReleaseBuffer brings
    // back the fourth.
    if (m_lFree.GetCount() < m_lAllocated)
        m_bDecommitInProgress = TRUE;
    else
        Free();
    // Every waiter wakes, finds the allocator decommitted and gives up.
    if (m_lWaiting > 0) {
        {
            std::lock_guard<std::mutex> hold(m_wakeMutex);
            // Adds rather than assigns, since earlier wakeups may not have been consumed yet.
            m_lWakeups += m_lWaiting;
        }
        m_lWaiting = 0;
        m_wakeCond.notify_all();
    }
    return S_OK;
}

// Needs the object's lock held. It turns one registered waiter into one wakeup, so two releases in
// a row wake two different waiters.
void CBaseAllocator::WakeWaiters() {
    if (m_lWaiting == 0)
        return;
    {
        // Under this mutex the count cannot change between a waiter's test and its going to sleep,
        // so no notification is lost.
        std::lock_guard<std::mutex> hold(m_wakeMutex);
        ++m_lWakeups;
    }
    --m_lWaiting;
    m_wakeCond.notify_one();
}

// A wakeup promises no sample: another thread may take it first, or the allocator may be
// decommitted. Each pass therefore checks everything again under the lock.
STDMETHODIMP CBaseAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* /*pStartTime*/,
                                       REFERENCE_TIME* /*pEndTime*/, DWORD dwFlags) {
    if (ppBuffer == nullptr)
        return E_POINTER;
    *ppBuffer = nullptr;
    for (;;) {
        {
            CAutoLock lock(this);
            if (!m_bCommitted)
                return VFW_E_NOT_COMMITTED;
            CMediaSample* sample = m_lFree.RemoveHead();
            if (sample != nullptr) {
                // The count is set directly, which makes the caller the sample's one owner.
                sample->m_cRef = 1;
                // Each sample out holds the allocator, so it outlives its last user.
                AddRef();
                *ppBuffer = sample;
                return S_OK;
            }
            if ((dwFlags & AM_GBF_NOWAIT) != 0)
                return VFW_E_TIMEOUT;
            // Registered under the lock, so a release or decommit that follows wakes us.
            ++m_lWaiting;
        }
        // This lock ends with the loop pass, before the object's lock is taken again. The two thus
        // nest in one order only, object first, and cannot deadlock.
        std::unique_lock<std::mutex> wait(m_wakeMutex);
        m_wakeCond.wait(wait, [this] { return m_lWakeups > 0; });
        --m_lWakeups;
    }
}

// The cast is unchecked: pBuffer must be a CMediaSample lent by this allocator.
STDMETHODIMP CBaseAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
    if (pBuffer == nullptr)
        return E_POINTER;
    {
        // The block closes before Release below, which may delete the allocator together with this
        // lock.
        CAutoLock lock(this);
        m_lFree.Add(static_cast<CMediaSample*>(pBuffer));
        WakeWaiters();
        // The last sample is home after a Decommit that had to wait, so the delayed Free happens
        // now.
        if (m_bDecommitInProgress && m_lFree.GetCount() == m_lAllocated) {
            Free();
            m_bDecommitInProgress = FALSE;
        }
    }
    // The reference the sample held; may be the last one.
    Release();
    return S_OK;
}

LONG CBaseAllocator::WaitingCount() {
    CAutoLock lock(this);
    return m_lWaiting;
}

CMemAllocator::CMemAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseAllocator(pName, pUnk, phr, TRUE, TRUE), m_pBuffer(nullptr) {}

CMemAllocator::~CMemAllocator() {
    // Must run here rather than in the base destructor, where the virtual Free would no longer
    // reach this class. Each lent sample holds a reference, so none is out by now.
    Decommit();
    ReallyFree();
}

// The object is returned without a reference added, unlike in Create, so the caller must add the
// first one.
CUnknown* CMemAllocator::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    CUnknown* allocator = new (std::nothrow) CMemAllocator(NAME("CMemAllocator"), pUnk, phr);
    if (allocator == nullptr && phr != nullptr)
        *phr = E_OUTOFMEMORY;
    return allocator;
}

HRESULT CMemAllocator::Create(IMemAllocator** ppAlloc) {
    if (ppAlloc == nullptr)
        return E_POINTER;
    *ppAlloc = nullptr;
    HRESULT hr = S_OK;
    auto* allocator = new (std::nothrow) CMemAllocator(NAME("CMemAllocator"), nullptr, &hr);
    if (allocator == nullptr)
        return E_OUTOFMEMORY;
    // Taken before the check so that Release deletes the object on the failure path.
    allocator->AddRef();
    if (FAILED(hr)) {
        allocator->Release();
        return hr;
    }
    *ppAlloc = allocator;
    return S_OK;
}

STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                                          ALLOCATOR_PROPERTIES* pActual) {
    if (pRequest == nullptr || pActual == nullptr)
        return E_POINTER;
    CAutoLock lock(this);
    *pActual = {};
    LONG align = pRequest->cbAlign;
    // A power of two has a single bit set: 16 & 15 is 0, while 12 & 11 is 8 and gets refused.
    if (align <= 0 || (align & (align - 1)) != 0) {
        MmrTrace("alignment is not a power of two: VFW_E_BADALIGN\n");
        return VFW_E_BADALIGN;
    }
    if (pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0 || pRequest->cBuffers < 0)
        return E_INVALIDARG;
    if (HRESULT hr = CheckPropertiesChangeable(); FAILED(hr))
        return hr;
    // Each buffer with its prefix starts on the alignment.
    int64_t size = int64_t{pRequest->cbBuffer} + pRequest->cbPrefix;
    // With cbBuffer 1000, cbPrefix 10 and cbAlign 16, size is 1010 and rem is 2. It grows to 1024,
    // and m_lSize becomes 1014.
    int64_t rem = size % align;
    if (rem != 0)
        size += align - rem;
    // The sums are done in 64 bits, so an oversized request is caught before it is narrowed to
    // LONG.
    if (size - pRequest->cbPrefix > INT32_MAX)
        return E_OUTOFMEMORY;
    m_lSize = static_cast<LONG>(size - pRequest->cbPrefix);
    m_lCount = pRequest->cBuffers;
    m_lAlignment = align;
    m_lPrefix = pRequest->cbPrefix;
    m_bChanged = TRUE;
    // Reports the rounded size, which can be larger than the one requested.
    GetPropertiesLocked(pActual);
    return S_OK;
}

HRESULT CMemAllocator::Alloc() {
    CAutoLock lock(this);
    HRESULT hr = CBaseAllocator::Alloc();
    if (FAILED(hr))
        return hr;
    if (hr == S_FALSE && m_pBuffer != nullptr)
        return S_OK;  // the memory of the last commit fits
    // The old samples point into the old block and have the old size, so both go before the new
    // layout is built.
    ReallyFree();

    int64_t stride = int64_t{m_lSize} + m_lPrefix;
    // The extra m_lAlignment bytes leave room for the padding below: 4 strides of 1024 with
    // alignment 16 ask for 4112.
    int64_t total = stride * m_lCount + m_lAlignment;
    if (total > INT32_MAX) {
        MmrTrace("allocator request too large: E_OUTOFMEMORY\n");
        return E_OUTOFMEMORY;
    }
    m_pBuffer = static_cast<LPBYTE>(std::malloc(static_cast<size_t>(total)));
    if (m_pBuffer == nullptr)
        return E_OUTOFMEMORY;
    // Align the first buffer's data; every later one follows at a multiple of the alignment.
    uintptr_t base = reinterpret_cast<uintptr_t>(m_pBuffer) + static_cast<uintptr_t>(m_lPrefix);
    // For a block at 0x1010 with prefix 10, base is 0x101A, 10 past a multiple of 16, so pad is 6
    // and the data starts at 0x1020. The outer modulo turns a full 16 into 0 when base is already
    // aligned.
    uintptr_t pad =
        (static_cast<uintptr_t>(m_lAlignment) - base % static_cast<uintptr_t>(m_lAlignment)) %
        static_cast<uintptr_t>(m_lAlignment);
    LPBYTE next = m_pBuffer + pad;
    for (LONG i = 0; i < m_lCount; ++i, next += stride) {
        HRESULT hrSample = S_OK;
        auto* sample = new (std::nothrow) CMediaSample(NAME("Default memory media sample"), this,
                                                       &hrSample, next + m_lPrefix, m_lSize);
        if (sample == nullptr) {
            // Removes the samples built so far. m_bChanged stays TRUE, so the next Commit builds
            // the pool afresh.
            ReallyFree();
            return E_OUTOFMEMORY;
        }
        m_lFree.Add(sample);
        ++m_lAllocated;
    }
    m_bChanged = FALSE;
    return S_OK;
}

// Does nothing on purpose: samples and memory survive a decommit, so a Commit with unchanged
// properties can use them again.
void CMemAllocator::Free() {}

void CMemAllocator::ReallyFree() {
    // Only ever called with every sample back on the free list.
    while (CMediaSample* sample = m_lFree.RemoveHead()) {
        delete sample;
        --m_lAllocated;
    }
    // Comes after the samples, whose data lies in this block. Freeing null does nothing, so a
    // repeated call is harmless.
    std::free(m_pBuffer);
    m_pBuffer = nullptr;
}
