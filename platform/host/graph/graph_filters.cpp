// The filter list of the graph manager: adding, removing, naming, enumerating, and the
// topology the state changes and the completion count need.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <new>
#include <set>

#include "platform/host/graph/filter_graph.h"
#include "platform/host/graph/new_object.h"
#include "platform/host/graph/pin_util.h"
#include "platform/host/graph/snapshot_enum.h"
#include "platform/os/trace.h"

namespace mmr::host {

// --- pin helpers -------------------------------------------------------------------------

std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* filter) {
    // Null filters and failed enumerations give an empty list, so callers can loop over the result
    // unchecked. Each pin arrives with a reference, which the ComPtr in the list takes over.
    std::vector<ComPtr<IPin>> pins;
    ComPtr<IEnumPins> e;
    if (filter == nullptr || FAILED(filter->EnumPins(e.Out())) || !e)
        return pins;
    IPin* pin = nullptr;
    ULONG fetched = 0;
    // A filter that lists pins without end is cut off; no real filter has this many.
    while (pins.size() < 1024 && e->Next(1, &pin, &fetched) == S_OK && fetched == 1) {
        pins.emplace_back(pin);
        pin = nullptr;
    }
    return pins;
}

PIN_DIRECTION DirectionOf(IPin* pin) {
    PIN_DIRECTION dir = PINDIR_INPUT;
    // A pin that cannot tell its direction passes for an input: DownstreamFirstLocked does not
    // follow it, and it does not stop IsRenderer from accepting the filter.
    if (FAILED(pin->QueryDirection(&dir)))
        return PINDIR_INPUT;
    return dir;
}

bool IsConnected(IPin* pin) {
    ComPtr<IPin> peer;
    return SUCCEEDED(pin->ConnectedTo(peer.Out())) && peer;
}

ComPtr<IBaseFilter> FilterOf(IPin* pin) {
    PIN_INFO info{};
    if (pin == nullptr || FAILED(pin->QueryPinInfo(&info)))
        return ComPtr<IBaseFilter>();
    // QueryPinInfo hands out the owning filter with a reference, and the ComPtr releases it. The
    // filter may be null even on success, so callers test the result.
    return ComPtr<IBaseFilter>(info.pFilter);
}

std::vector<TypePair> TypesOf(IPin* pin, size_t limit) {
    std::vector<TypePair> out;
    ComPtr<IEnumMediaTypes> e;
    if (FAILED(pin->EnumMediaTypes(e.Out())) || !e)
        return out;
    AM_MEDIA_TYPE* mt = nullptr;
    ULONG fetched = 0;
    while (out.size() < limit && e->Next(1, &mt, &fetched) == S_OK && fetched == 1) {
        out.push_back({mt->majortype, mt->subtype});
        // Only the two GUIDs are kept. The enumerator allocated the structure and its format
        // block, and both must be freed for each type fetched.
        DeleteMediaType(mt);
        mt = nullptr;
    }
    return out;
}

namespace {

bool SameObject(IUnknown* a, IUnknown* b) {
    if (a == b)
        return true;
    if (a == nullptr || b == nullptr)
        return false;
    // COM promises one fixed pointer per object only for IUnknown; two other interface pointers of
    // the same object may differ. Hence the query on both sides before comparing.
    ComPtr<IUnknown> ua, ub;
    a->QueryInterface(IID_IUnknown, ua.OutVoid());
    b->QueryInterface(IID_IUnknown, ub.OutVoid());
    return ua && ua.Get() == ub.Get();
}

}  // namespace

// --- the graph object --------------------------------------------------------------------

CFilterGraph::CFilterGraph(LPUNKNOWN pUnk) : CUnknown(NAME("Filter Graph"), pUnk) {}

CFilterGraph::~CFilterGraph() {
    CAutoLock hold(&m_csGraph);
    StopLocked();
    // Clocks first, so no filter keeps another (or itself) alive through its clock.
    for (Entry& e : m_filters)
        e.filter->SetSyncSource(nullptr);
    // Each removal takes its entry off the list, which is what ends the loop. A clock that came
    // from a filter in the list is released there; one from elsewhere is released below.
    while (!m_filters.empty())
        RemoveFilterLocked(m_filters.back().filter);
    if (m_pClock != nullptr)
        m_pClock->Release();
    m_pClock = nullptr;
}

STDMETHODIMP CFilterGraph::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    // The casts matter: each base interface has its own vtable pointer inside the object.
    // IGraphBuilder extends IFilterGraph, so one pointer serves both.
    if (riid == IID_IFilterGraph || riid == IID_IGraphBuilder)
        return GetInterface(static_cast<IGraphBuilder*>(this), ppv);
    if (riid == IID_IMediaControl)
        return GetInterface(static_cast<IMediaControl*>(this), ppv);
    if (riid == IID_IMediaEvent || riid == IID_IMediaEventEx)
        return GetInterface(static_cast<IMediaEventEx*>(this), ppv);
    if (riid == IID_IMediaEventSink)
        return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
    if (riid == IID_IMediaFilter || riid == IID_IPersist)
        return GetInterface(static_cast<IMediaFilter*>(this), ppv);
    if (riid == IID_IMediaSeeking)
        return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    // Several of the bases derive from IDispatch, so one has to be picked; the IMediaPosition one
    // answers.
    if (riid == IID_IMediaPosition || riid == IID_IDispatch)
        return GetInterface(static_cast<IMediaPosition*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

bool CFilterGraph::ContainsLocked(IBaseFilter* filter) {
    return std::any_of(m_filters.begin(), m_filters.end(),
                       [&](const Entry& e) { return SameObject(e.filter, filter); });
}

bool CFilterGraph::NameInUseLocked(const MmrWString& name) {
    return std::any_of(m_filters.begin(), m_filters.end(),
                       [&](const Entry& e) { return e.name == name; });
}

STDMETHODIMP CFilterGraph::AddFilter(IBaseFilter* pFilter, LPCWSTR pName) {
    CheckPointer(pFilter, E_POINTER);
    CAutoLock hold(&m_csGraph);
    // Compared by object identity, so the same filter passed through another interface pointer is
    // still found.
    if (ContainsLocked(pFilter)) {
        MmrTrace("AddFilter: the filter is in the graph already: VFW_E_DUPLICATE_NAME\n");
        return VFW_E_DUPLICATE_NAME;
    }
    MmrWString base = pName != nullptr && *pName != 0 ? MmrWString(pName) : MmrWString(u"Filter");
    if (base.size() > MAX_FILTER_NAME - 6)
        base.resize(MAX_FILTER_NAME - 6);  // room for " nnnn" and the terminator
    MmrWString name = base;
    bool renamed = false;
    // If "Filter" is taken, "Filter 0001" is tried next, then "Filter 0002", up to 9999. Each try
    // starts from base again so the suffixes do not pile up. A changed name still succeeds, but
    // with VFW_S_DUPLICATE_NAME.
    for (int n = 1; NameInUseLocked(name); ++n) {
        if (n > 9999)
            return VFW_E_DUPLICATE_NAME;
        char digits[8];
        std::snprintf(digits, sizeof(digits), " %04d", n);
        name = base;
        for (const char* p = digits; *p != 0; ++p)
            name += static_cast<WCHAR>(*p);
        renamed = true;
    }
    // Listed before it joins: a filter that looks at the graph while joining sees itself.
    pFilter->AddRef();
    m_filters.push_back({pFilter, name});
    HRESULT hr = pFilter->JoinFilterGraph(static_cast<IGraphBuilder*>(this), name.c_str());
    if (FAILED(hr)) {
        // Searched afresh, since the filter may have changed the list while joining and an old
        // iterator would be invalid. The entry and the reference taken for it are both undone.
        auto it = std::find_if(m_filters.begin(), m_filters.end(),
                               [&](const Entry& e) { return e.filter == pFilter; });
        if (it != m_filters.end())
            m_filters.erase(it);
        pFilter->Release();
        MmrTrace("AddFilter: the filter refused to join: 0x%08X\n", static_cast<unsigned>(hr));
        return hr;
    }
    m_clockStale = true;
    return renamed ? VFW_S_DUPLICATE_NAME : S_OK;
}

HRESULT CFilterGraph::RemoveFilterLocked(IBaseFilter* filter) {
    auto it = std::find_if(m_filters.begin(), m_filters.end(),
                           [&](const Entry& e) { return SameObject(e.filter, filter); });
    if (it == m_filters.end())
        return VFW_E_NOT_FOUND;
    // The list's reference keeps f alive through the steps below; it is given up only at the very
    // end.
    IBaseFilter* f = it->filter;
    // Stopped before its pins are touched, because pins commonly refuse to disconnect while their
    // filter is active.
    if (m_state != State_Stopped)
        f->Stop();
    for (ComPtr<IPin>& pin : PinsOf(f)) {
        ComPtr<IPin> peer;
        if (SUCCEEDED(pin->ConnectedTo(peer.Out())) && peer) {
            // Disconnect breaks only the side it is called on, so both pins need the call. The
            // peer is fetched first, as the pin forgets it once disconnected.
            peer->Disconnect();
            pin->Disconnect();
        }
    }
    // A filter that gave the graph its clock takes it along.
    if (m_pClock != nullptr && SameObject(m_pClock, f)) {
        // All filters let go of the clock before the graph does, so none goes on using one whose
        // filter has left.
        for (Entry& e : m_filters)
            e.filter->SetSyncSource(nullptr);
        m_pClock->Release();
        m_pClock = nullptr;
        m_clockChosenByApp = false;
    }
    f->SetSyncSource(nullptr);
    // A null graph tells the filter that it has left.
    f->JoinFilterGraph(nullptr, nullptr);
    // Looked up again: the calls above may have changed the list.
    it = std::find_if(m_filters.begin(), m_filters.end(),
                      [&](const Entry& e) { return e.filter == f; });
    if (it != m_filters.end())
        m_filters.erase(it);
    m_clockStale = true;
    // May destroy the filter, so nothing may touch f after this.
    f->Release();
    return S_OK;
}

STDMETHODIMP CFilterGraph::RemoveFilter(IBaseFilter* pFilter) {
    CheckPointer(pFilter, E_POINTER);
    CAutoLock hold(&m_csGraph);
    return RemoveFilterLocked(pFilter);
}

STDMETHODIMP CFilterGraph::EnumFilters(IEnumFilters** ppEnum) {
    CheckPointer(ppEnum, E_POINTER);
    CAutoLock hold(&m_csGraph);
    // Copied under the lock: filters added or removed later do not show up in an enumerator
    // already handed out.
    std::vector<IBaseFilter*> list;
    for (const Entry& e : m_filters)
        list.push_back(e.filter);
    *ppEnum = new (std::nothrow)
        SnapshotEnum<IEnumFilters, IBaseFilter>(IID_IEnumFilters, std::move(list));
    return *ppEnum == nullptr ? E_OUTOFMEMORY : S_OK;
}

STDMETHODIMP CFilterGraph::FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) {
    CheckPointer(ppFilter, E_POINTER);
    *ppFilter = nullptr;
    CheckPointer(pName, E_POINTER);
    CAutoLock hold(&m_csGraph);
    for (const Entry& e : m_filters) {
        // The match is exact, case included. The caller gets its own reference and must release
        // it.
        if (e.name == pName) {
            *ppFilter = e.filter;
            e.filter->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

// Orders the filters so that each comes after those its output pins feed. For source, decoder and
// renderer in a chain, visiting the source goes down to the renderer first, giving renderer,
// decoder, source, whatever the order in the list. The pointers are borrowed from m_filters and
// carry no reference.
std::vector<IBaseFilter*> CFilterGraph::DownstreamFirstLocked() {
    std::vector<IBaseFilter*> order;
    std::set<IBaseFilter*> seen;
    std::function<void(IBaseFilter*)> visit = [&](IBaseFilter* f) {
        // Marked before its pins are followed, so a loop in the graph ends and a filter reached
        // over two branches is listed once.
        if (!seen.insert(f).second)
            return;
        for (ComPtr<IPin>& pin : PinsOf(f)) {
            if (DirectionOf(pin.Get()) != PINDIR_OUTPUT)
                continue;
            ComPtr<IPin> peer;
            if (FAILED(pin->ConnectedTo(peer.Out())) || !peer)
                continue;
            ComPtr<IBaseFilter> down = FilterOf(peer.Get());
            // The peer's filter is mapped back to the pointer in the list, as seen compares plain
            // pointers. Peers outside the graph match nothing and are skipped.
            for (const Entry& e : m_filters) {
                if (down && SameObject(e.filter, down.Get()))
                    visit(e.filter);
            }
        }
        // Appended only after everything downstream of it has been.
        order.push_back(f);
    };
    for (const Entry& e : m_filters)
        visit(e.filter);
    return order;
}

// The same order with a reference on each filter, so they stay alive while the caller works
// through them even if the list changes.
std::vector<ComPtr<IBaseFilter>> CFilterGraph::StateOrderLocked() {
    std::vector<ComPtr<IBaseFilter>> out;
    for (IBaseFilter* f : DownstreamFirstLocked()) {
        f->AddRef();
        out.emplace_back(f);
    }
    return out;
}

// The filter's own flag settles it when set. Otherwise a renderer has no output pin, connected or
// not, and at least one connected input; a filter with nothing connected would get no data, and
// waiting for its completion would hold up the count.
bool CFilterGraph::IsRenderer(IBaseFilter* filter) {
    ComPtr<IAMFilterMiscFlags> flags;
    if (SUCCEEDED(filter->QueryInterface(IID_IAMFilterMiscFlags, flags.OutVoid())) && flags &&
        (flags->GetMiscFlags() & AM_FILTER_MISC_FLAGS_IS_RENDERER) != 0)
        return true;
    bool connectedInput = false;
    for (ComPtr<IPin>& pin : PinsOf(filter)) {
        if (DirectionOf(pin.Get()) == PINDIR_OUTPUT)
            return false;
        connectedInput = connectedInput || IsConnected(pin.Get());
    }
    return connectedInput;
}

// Gives the number StartCounting compares completions with, so it must be taken from the topology
// in force when counting starts.
int CFilterGraph::CountRenderersLocked() {
    int n = 0;
    for (const Entry& e : m_filters)
        n += IsRenderer(e.filter) ? 1 : 0;
    return n;
}

// --- events ------------------------------------------------------------------------------

STDMETHODIMP CFilterGraph::Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
    // The event methods do not take m_csGraph. A streaming thread can report while another thread
    // holds the graph lock, and an application waiting here does not block state changes.
    m_events.Notify(EventCode, EventParam1, EventParam2);
    return S_OK;
}
STDMETHODIMP CFilterGraph::GetEventHandle(OAEVENT* hEvent) {
    // The handle stays the queue's own; the caller may wait on it but must not close it.
    CheckPointer(hEvent, E_POINTER);
    *hEvent = m_events.EventHandle();
    return S_OK;
}
STDMETHODIMP CFilterGraph::GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2,
                                    LONG msTimeout) {
    return m_events.GetEvent(lEventCode, lParam1, lParam2, msTimeout);
}
STDMETHODIMP CFilterGraph::WaitForCompletion(LONG msTimeout, LONG* pEvCode) {
    return m_events.WaitForCompletion(msTimeout, pEvCode);
}
STDMETHODIMP CFilterGraph::CancelDefaultHandling(LONG lEvCode) {
    return m_events.CancelDefaultHandling(lEvCode);
}
STDMETHODIMP CFilterGraph::RestoreDefaultHandling(LONG lEvCode) {
    return m_events.RestoreDefaultHandling(lEvCode);
}
STDMETHODIMP CFilterGraph::FreeEventParams(LONG, LONG_PTR, LONG_PTR) {
    return S_OK;  // no event here carries an allocated parameter
}
STDMETHODIMP CFilterGraph::SetNotifyWindow(OAHWND, LONG, LONG_PTR) {
    return S_OK;  // no windows on the host; the event handle is the way to be told
}
STDMETHODIMP CFilterGraph::SetNotifyFlags(LONG lNoNotifyFlags) {
    // Any bit other than AM_MEDIAEVENT_NONOTIFY is refused and leaves the flags as they were.
    if ((lNoNotifyFlags & ~AM_MEDIAEVENT_NONOTIFY) != 0)
        return E_INVALIDARG;
    m_events.SetNotifyFlags(lNoNotifyFlags);
    return S_OK;
}
STDMETHODIMP CFilterGraph::GetNotifyFlags(LONG* lplNoNotifyFlags) {
    CheckPointer(lplNoNotifyFlags, E_POINTER);
    *lplNoNotifyFlags = m_events.GetNotifyFlags();
    return S_OK;
}

HRESULT CreateFilterGraph(IUnknown* outer, REFIID riid, void** ppv) {
    // The output is cleared first, so a failed creation leaves no stale pointer with the caller.
    CheckPointer(ppv, E_POINTER);
    *ppv = nullptr;
    return QueryNewObject(new (std::nothrow) CFilterGraph(outer), S_OK, riid, ppv);
}

}  // namespace mmr::host
