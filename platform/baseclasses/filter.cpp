/*
 * Carries a filter through Stopped, Paused and Running by calling the matching method on its
 * connected pins under the filter lock, and keeps the clock, graph and name the filter is given.
 * State changes, clock access and pin lookup take that lock, while state reads and event delivery
 * go through atomics instead. A pin enumerator holds a reference to its filter and a snapshot of
 * the pin count and version. Once the filter's version moves on, Next, Skip and Clone refuse to
 * work until Reset takes a new snapshot.
 */
#include "platform/baseclasses/filter.h"

#include <cstring>

#include "platform/baseclasses/pin.h"
#include "platform/os/trace.h"

namespace {

// Gives null both for null text and for a failed allocation, so a caller that must tell them apart
// checks the text first. The result belongs to the caller, who frees it with delete[].
WCHAR* CopyWide(LPCWSTR text) {
    if (text == nullptr)
        return nullptr;
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    auto* copy = new (std::nothrow) WCHAR[n + 1];
    if (copy != nullptr)
        std::memcpy(copy, text, (n + 1) * sizeof(WCHAR));
    return copy;
}

}  // namespace

CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid)
    : CUnknown(pName, pUnk),
      m_State(State_Stopped),
      m_pClock(nullptr),
      m_tStart(0),
      m_clsid(clsid),
      m_pLock(pLock),
      m_pName(nullptr),
      m_pGraph(nullptr),
      m_pSink(nullptr),
      m_PinVersion(1) {}

// Leaves phr untouched, so the caller's HRESULT keeps whatever value it had.
CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid,
                         HRESULT* /*phr*/)
    : CBaseFilter(pName, pUnk, pLock, clsid) {}

// The graph and sink pointers are not released here because no reference was kept on them.
CBaseFilter::~CBaseFilter() {
    delete[] m_pName;
    if (m_pClock != nullptr) {
        m_pClock->Release();
        m_pClock = nullptr;
    }
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IBaseFilter))
        return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    if (IsEqualIID(riid, IID_IMediaFilter))
        return GetInterface(static_cast<IMediaFilter*>(this), ppv);
    if (IsEqualIID(riid, IID_IPersist))
        return GetInterface(static_cast<IPersist*>(this), ppv);
    if (IsEqualIID(riid, IID_IAMovieSetup))
        return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* pClsID) {
    if (pClsID == nullptr)
        return E_POINTER;
    *pClsID = m_clsid;
    return S_OK;
}

// The timeout is ignored, as nothing here waits. The state is read without the lock, so a call
// made during a transition returns at once with the state before it.
STDMETHODIMP CBaseFilter::GetState(DWORD /*dwMSecs*/, FILTER_STATE* State) {
    if (State == nullptr)
        return E_POINTER;
    *State = m_State;
    return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* pClock) {
    CAutoLock lock(m_pLock);
    // The new clock is referenced before the old one is released. If both are the same object and
    // this filter holds its last reference, the opposite order would destroy it.
    if (pClock != nullptr)
        pClock->AddRef();
    if (m_pClock != nullptr)
        m_pClock->Release();
    m_pClock = pClock;
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** pClock) {
    if (pClock == nullptr)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_pClock != nullptr)
        m_pClock->AddRef();
    *pClock = m_pClock;
    return S_OK;
}

// Holds the lock throughout and changes the state only after the pins have been told. The filter
// ends up Stopped even when a pin fails, and stopping a stopped filter calls no pin and returns
// S_OK.
STDMETHODIMP CBaseFilter::Stop() {
    CAutoLock lock(m_pLock);
    HRESULT hr = S_OK;
    if (m_State != State_Stopped) {
        int count = GetPinCount();
        for (int i = 0; i < count; ++i) {
            CBasePin* pin = GetPin(i);
            if (pin == nullptr || !pin->IsConnected())
                continue;
            // Every pin is deactivated even when one fails; the first failure is reported.
            HRESULT hrPin = pin->Inactive();
            if (FAILED(hrPin) && SUCCEEDED(hr))
                hr = hrPin;
        }
    }
    m_State = State_Stopped;
    return hr;
}

// Only the step up from Stopped activates pins; coming down from Running changes the state alone.
// A failing pin ends the loop before the state is written.
STDMETHODIMP CBaseFilter::Pause() {
    CAutoLock lock(m_pLock);
    if (m_State == State_Stopped) {
        int count = GetPinCount();
        for (int i = 0; i < count; ++i) {
            CBasePin* pin = GetPin(i);
            if (pin == nullptr || !pin->IsConnected())
                continue;
            HRESULT hr = pin->Active();
            if (FAILED(hr))
                return hr;
        }
    }
    m_State = State_Paused;
    return S_OK;
}

// Calling Run on a running filter only replaces the start time; the pins are not run again. From
// Stopped, the base Pause takes the same lock a second time on this thread, so the lock has to be
// recursive.
STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart) {
    CAutoLock lock(m_pLock);
    m_tStart = tStart;
    if (m_State == State_Stopped) {
        // Through the virtual Pause, so a derived filter's own Pause runs on the way.
        HRESULT hr = Pause();
        if (FAILED(hr))
            return hr;
    }
    if (m_State != State_Running) {
        int count = GetPinCount();
        for (int i = 0; i < count; ++i) {
            CBasePin* pin = GetPin(i);
            if (pin == nullptr || !pin->IsConnected())
                continue;
            HRESULT hr = pin->Run(tStart);
            if (FAILED(hr))
                return hr;
        }
    }
    m_State = State_Running;
    return S_OK;
}

HRESULT CBaseFilter::StreamTime(REFERENCE_TIME& rtStream) {
    CAutoLock lock(m_pLock);
    if (m_pClock == nullptr)
        return VFW_E_NO_CLOCK;
    REFERENCE_TIME now = 0;
    HRESULT hr = m_pClock->GetTime(&now);
    if (FAILED(hr))
        return hr;
    // Both times are in 100 ns units: with a clock at 50,000,000 and a start of 20,000,000 the
    // result is 30,000,000, three seconds into the stream.
    rtStream = now - m_tStart;
    return S_OK;
}

// Paused counts as active, just as Running does.
BOOL CBaseFilter::IsActive() {
    CAutoLock lock(m_pLock);
    return m_State != State_Stopped;
}

BOOL CBaseFilter::IsStopped() {
    return m_State == State_Stopped;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum) {
    if (ppEnum == nullptr)
        return E_POINTER;
    *ppEnum = new (std::nothrow) CEnumPins(this, nullptr);
    return *ppEnum == nullptr ? E_OUTOFMEMORY : S_OK;
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
    if (ppPin == nullptr)
        return E_POINTER;
    *ppPin = nullptr;
    if (Id == nullptr)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
        CBasePin* pin = GetPin(i);
        if (pin == nullptr || pin->Name() == nullptr)
            continue;
        // The extra unit brings the terminator into the comparison, so a prefix does not match:
        // for Id "In" and a pin named "Input", the third unit is 0 against 'p'.
        if (std::char_traits<WCHAR>::compare(pin->Name(), Id,
                                             std::char_traits<WCHAR>::length(Id) + 1) == 0) {
            *ppPin = pin;
            pin->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
    if (pInfo == nullptr)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    size_t n = 0;
    if (m_pName != nullptr) {
        // Stops one unit early to leave room for the terminator, so a longer name is cut to
        // MAX_FILTER_NAME - 1 units. A filter without a name yields an empty string.
        while (m_pName[n] != 0 && n + 1 < MAX_FILTER_NAME) {
            pInfo->achName[n] = m_pName[n];
            ++n;
        }
    }
    pInfo->achName[n] = 0;
    pInfo->pGraph = m_pGraph;
    // This reference goes to the caller, who must release pGraph.
    if (m_pGraph != nullptr)
        m_pGraph->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
    CAutoLock lock(m_pLock);
    // The graph holds this filter; a reference back would make a cycle.
    m_pGraph = pGraph;
    IMediaEventSink* sink = nullptr;
    if (m_pGraph != nullptr &&
        SUCCEEDED(m_pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink))) &&
        sink != nullptr) {
        // The query's reference is dropped at once but the pointer is kept, so it is good only
        // while the graph lives. Joining a null graph clears both pointers.
        sink->Release();
    } else {
        sink = nullptr;
    }
    // NotifyEvent reads the sink without the filter lock, from any thread.
    std::atomic_ref<IMediaEventSink*>(m_pSink).store(sink, std::memory_order_release);
    delete[] m_pName;
    m_pName = nullptr;
    if (pName != nullptr) {
        m_pName = CopyWide(pName);
        if (m_pName == nullptr)
            return E_OUTOFMEMORY;
    }
    return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR* /*pVendorInfo*/) {
    return E_NOTIMPL;
}

STDMETHODIMP CBaseFilter::Register() {
    if (GetSetupData() == nullptr)
        return S_FALSE;
    MmrTrace("filter setup data outside the factory templates: E_NOTIMPL\n");
    return E_NOTIMPL;
}

STDMETHODIMP CBaseFilter::Unregister() {
    if (GetSetupData() == nullptr)
        return S_FALSE;
    MmrTrace("filter setup data outside the factory templates: E_NOTIMPL\n");
    return E_NOTIMPL;
}

LONG CBaseFilter::GetPinVersion() {
    return m_PinVersion;
}

void CBaseFilter::IncrementPinVersion() {
    ++m_PinVersion;
}

// Takes no filter lock, so a streaming thread can raise an event while another thread holds the
// lock in a state change. Without a sink it returns E_NOTIMPL. For EC_COMPLETE the caller's second
// parameter is overwritten.
HRESULT CBaseFilter::NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
    IMediaEventSink* sink =
        std::atomic_ref<IMediaEventSink*>(m_pSink).load(std::memory_order_acquire);
    if (sink == nullptr)
        return E_NOTIMPL;
    if (EventCode == EC_COMPLETE)
        EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
    return sink->Notify(EventCode, EventParam1, EventParam2);
}

// The media type is not passed on; the graph gets only the pin.
HRESULT CBaseFilter::ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* /*pmt*/) {
    if (m_pGraph == nullptr)
        return E_NOINTERFACE;
    return m_pGraph->Reconnect(pPin);
}

// Without a source enumerator it starts at the first pin with a fresh snapshot. A clone copies
// position, count and version together, so it continues from the same place and goes stale at the
// same change.
CEnumPins::CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins)
    : m_Position(0), m_PinCount(0), m_pFilter(pFilter), m_Version(0) {
    m_pFilter->AddRef();
    if (pEnumPins == nullptr) {
        m_Version = m_pFilter->GetPinVersion();
        m_PinCount = m_pFilter->GetPinCount();
    } else {
        m_Position = pEnumPins->m_Position;
        m_PinCount = pEnumPins->m_PinCount;
        m_Version = pEnumPins->m_Version;
    }
}

CEnumPins::~CEnumPins() {
    m_pFilter->Release();
}

STDMETHODIMP CEnumPins::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IEnumPins) || IsEqualIID(riid, IID_IUnknown)) {
        *ppv = static_cast<IEnumPins*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// The count starts at 1, so EnumPins and Clone hand out a new enumerator without calling AddRef.
STDMETHODIMP_(ULONG) CEnumPins::AddRef() {
    return static_cast<ULONG>(++m_cRef);
}

STDMETHODIMP_(ULONG) CEnumPins::Release() {
    LONG left = --m_cRef;
    if (left == 0)
        delete this;
    return static_cast<ULONG>(left);
}

BOOL CEnumPins::AreWeOutOfSync() {
    return m_pFilter->GetPinVersion() != m_Version;
}

// pcFetched may be null only when at most one pin is requested, since a short result could not be
// reported otherwise. With three pins and the position at 2, asking for two stores one pin, sets
// the count to 1 and returns S_FALSE. Each stored pin carries a reference for the caller.
STDMETHODIMP CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) {
    if (ppPins == nullptr)
        return E_POINTER;
    if (pcFetched != nullptr)
        *pcFetched = 0;
    else if (cPins > 1)
        return E_INVALIDARG;
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    ULONG fetched = 0;
    while (fetched < cPins && m_Position < m_PinCount) {
        // The position advances even when GetPin returns null, so such a slot is passed over
        // without counting as fetched.
        CBasePin* pin = m_pFilter->GetPin(m_Position++);
        if (pin == nullptr)
            continue;  // a pin the filter does not hand out at the moment
        ppPins[fetched] = pin;
        pin->AddRef();
        ++fetched;
    }
    if (pcFetched != nullptr)
        *pcFetched = fetched;
    return fetched == cPins ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG cPins) {
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    ULONG left = static_cast<ULONG>(m_PinCount - m_Position);
    // Skipping too far leaves the position alone: with three pins and the position at 1, Skip(3)
    // returns S_FALSE and stays at 1, while Skip(2) moves to the end.
    if (cPins > left)
        return S_FALSE;
    m_Position += static_cast<int>(cPins);
    return S_OK;
}

STDMETHODIMP CEnumPins::Reset() {
    m_Version = m_pFilter->GetPinVersion();
    m_PinCount = m_pFilter->GetPinCount();
    m_Position = 0;
    return S_OK;
}

STDMETHODIMP CEnumPins::Clone(IEnumPins** ppEnum) {
    if (ppEnum == nullptr)
        return E_POINTER;
    if (AreWeOutOfSync()) {
        *ppEnum = nullptr;
        return VFW_E_ENUM_OUT_OF_SYNC;
    }
    *ppEnum = new (std::nothrow) CEnumPins(m_pFilter, this);
    return *ppEnum == nullptr ? E_OUTOFMEMORY : S_OK;
}
