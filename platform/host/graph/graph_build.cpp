// Building the graph: direct connections, connections through intermediate filters, rendering
// a pin with filters from the mapper, and the source filter of a URL.
#include "platform/com/activation.h"
#include "platform/com/wstring.h"
#include "platform/host/graph/filter_graph.h"
#include "platform/host/graph/filter_registry.h"
#include "platform/host/graph/pin_util.h"
#include "platform/host/graph/source_chooser.h"
#include "platform/os/trace.h"

namespace mmr::host {
namespace {

// How many filters deep a connection or a render may reach; it also ends any loop.
constexpr int kMaxDepth = 8;

// IPin::Disconnect clears only the pin it is called on, so both ends are told; otherwise one of
// them would go on reporting a peer.
void Unconnect(IPin* out, IPin* in) {
    out->Disconnect();
    in->Disconnect();
}

// Feeds FilterQuery::inputTypes. A pin that lists no types yields an empty vector, which
// HasInputFor takes as no restriction by type.
std::vector<RegisteredType> QueryTypes(IPin* out) {
    std::vector<RegisteredType> types;
    for (const TypePair& t : TypesOf(out))
        types.push_back({t.major, t.minor});
    return types;
}

MmrWString WideName(const std::string& name) {
    MmrWString wide;
    if (name.empty() || !MmrUtf8ToWide(name, &wide))
        wide = u"Filter";
    return wide;
}

}  // namespace

// Membership is checked before direction, and both before the pins are touched. ConnectLocked
// relies on these particular codes to tell a hopeless request from a type mismatch that another
// filter could bridge.
STDMETHODIMP CFilterGraph::ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) {
    CheckPointer(ppinOut, E_POINTER);
    CheckPointer(ppinIn, E_POINTER);
    CAutoLock hold(&m_csGraph);
    ComPtr<IBaseFilter> up = FilterOf(ppinOut), down = FilterOf(ppinIn);
    if (!up || !down || !ContainsLocked(up.Get()) || !ContainsLocked(down.Get()))
        return VFW_E_NOT_IN_GRAPH;
    if (DirectionOf(ppinOut) != PINDIR_OUTPUT || DirectionOf(ppinIn) != PINDIR_INPUT)
        return VFW_E_INVALID_DIRECTION;
    // The output pin leads the negotiation. With a null pmt the two pins settle the media type
    // themselves.
    HRESULT hr = ppinOut->Connect(ppinIn, pmt);
    // A new connection may bring in a filter with a better clock, so ChooseClockLocked must look
    // again at the next start from stopped.
    if (SUCCEEDED(hr))
        m_clockStale = true;
    return hr;
}

// Either end may be passed in. The peer's reference is held in a ComPtr across the disconnect, and
// the media type is negotiated afresh. When the final Connect fails, both pins stay unconnected.
STDMETHODIMP CFilterGraph::Reconnect(IPin* ppin) {
    CheckPointer(ppin, E_POINTER);
    CAutoLock hold(&m_csGraph);
    if (m_state != State_Stopped)
        return VFW_E_NOT_STOPPED;
    ComPtr<IPin> peer;
    if (FAILED(ppin->ConnectedTo(peer.Out())) || !peer)
        return VFW_E_NOT_CONNECTED;
    IPin* out = DirectionOf(ppin) == PINDIR_OUTPUT ? ppin : peer.Get();
    IPin* in = out == ppin ? peer.Get() : ppin;
    Unconnect(out, in);
    return out->Connect(in, nullptr);
}

// Acts on this one pin; the caller disconnects the other end with a second call.
STDMETHODIMP CFilterGraph::Disconnect(IPin* ppin) {
    CheckPointer(ppin, E_POINTER);
    CAutoLock hold(&m_csGraph);
    return ppin->Disconnect();
}

STDMETHODIMP CFilterGraph::Connect(IPin* ppinOut, IPin* ppinIn) {
    CheckPointer(ppinOut, E_POINTER);
    CheckPointer(ppinIn, E_POINTER);
    CAutoLock hold(&m_csGraph);
    return ConnectLocked(ppinOut, ppinIn, 0);
}

// Tries the two pins directly, then puts one registered filter after `out` and recurses from that
// filter's outputs through ConnectToFilterLocked. The caller already holds m_csGraph and
// ConnectDirect takes it again, so the lock has to be recursive.
HRESULT CFilterGraph::ConnectLocked(IPin* out, IPin* in, int depth) {
    HRESULT hr = ConnectDirect(out, in, nullptr);
    if (SUCCEEDED(hr))
        return S_OK;
    // Another filter in between cannot cure these failures. Depth counts the filters inserted so
    // far: calls at depth 0 to 7 may each insert one, and a call at depth 8 tries the direct
    // connection and gives up.
    if (hr == VFW_E_NOT_IN_GRAPH || hr == VFW_E_INVALID_DIRECTION ||
        hr == VFW_E_ALREADY_CONNECTED || hr == VFW_E_NOT_STOPPED || depth >= kMaxDepth)
        return hr;
    FilterQuery query;
    query.inputTypes = QueryTypes(out);
    // A filter in the middle has to pass data on, so renderers are left out of the candidates.
    query.needOutput = true;
    for (const RegisteredFilter& candidate : FindMatchingFilters(query)) {
        ComPtr<IBaseFilter> filter;
        if (FAILED(CoCreateInstance(candidate.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                    filter.OutVoid())) ||
            !filter)
            continue;
        // The filter joins the graph before its pins are used, because ConnectDirect refuses pins
        // whose filter is not in the graph.
        if (FAILED(AddFilter(filter.Get(), WideName(candidate.name).c_str())))
            continue;
        if (SUCCEEDED(ConnectToFilterLocked(out, filter.Get(), in, depth + 1)))
            return S_OK;
        // ConnectToFilterLocked has already undone its connections when it fails, so the candidate
        // leaves with no pin of `out` attached and the next one starts from the same graph.
        RemoveFilterLocked(filter.Get());
    }
    MmrTrace("Connect: no filter in between fits: VFW_E_CANNOT_CONNECT\n");
    return VFW_E_CANNOT_CONNECT;
}

// Joins `out` to each free input of the filter in turn until the rest of the path works too. A
// null target means render whatever the filter puts out; otherwise one of its free outputs must
// reach the target. A failed attempt is unconnected before the next input is tried.
HRESULT CFilterGraph::ConnectToFilterLocked(IPin* out, IBaseFilter* filter, IPin* target,
                                            int depth) {
    HRESULT failure = VFW_E_CANNOT_CONNECT;
    for (ComPtr<IPin>& pin : PinsOf(filter)) {
        if (DirectionOf(pin.Get()) != PINDIR_INPUT || IsConnected(pin.Get()))
            continue;
        if (FAILED(out->Connect(pin.Get(), nullptr)))
            continue;
        // The pins were joined without ConnectDirect, so the flag it would set is set here.
        m_clockStale = true;
        if (target == nullptr) {
            // A filter with no free outputs, such as a renderer, gives S_OK and ends the chain. A
            // partial render is a success as well, and its connections are kept.
            HRESULT hr = RenderOutputsLocked(filter, depth);
            if (SUCCEEDED(hr))
                return hr;
            failure = hr;
        } else {
            // The filter's pins are listed again: connecting an input may add outputs.
            for (ComPtr<IPin>& next : PinsOf(filter)) {
                if (DirectionOf(next.Get()) == PINDIR_OUTPUT && !IsConnected(next.Get()) &&
                    SUCCEEDED(ConnectLocked(next.Get(), target, depth)))
                    return S_OK;
            }
        }
        // `out` has to be free again, or the next input would be refused as already connected.
        Unconnect(out, pin.Get());
    }
    return failure;
}

// Each free output is tried even after another has failed. With two outputs, both rendered gives
// S_OK, one gives VFW_S_PARTIAL_RENDER and none gives VFW_E_CANNOT_RENDER. No free outputs at all
// counts as done.
HRESULT CFilterGraph::RenderOutputsLocked(IBaseFilter* filter, int depth) {
    int outputs = 0, rendered = 0;
    bool partial = false;
    for (ComPtr<IPin>& pin : PinsOf(filter)) {
        if (DirectionOf(pin.Get()) != PINDIR_OUTPUT || IsConnected(pin.Get()))
            continue;
        ++outputs;
        HRESULT hr = RenderLocked(pin.Get(), depth);
        if (SUCCEEDED(hr)) {
            ++rendered;
            // A branch that was itself only partly rendered makes the whole result partial, even
            // when every output here succeeded.
            partial = partial || hr == VFW_S_PARTIAL_RENDER;
        }
    }
    if (outputs == 0)
        return S_OK;
    if (rendered == 0)
        return VFW_E_CANNOT_RENDER;
    return rendered < outputs || partial ? VFW_S_PARTIAL_RENDER : S_OK;
}

STDMETHODIMP CFilterGraph::Render(IPin* ppinOut) {
    CheckPointer(ppinOut, E_POINTER);
    CAutoLock hold(&m_csGraph);
    ComPtr<IBaseFilter> owner = FilterOf(ppinOut);
    if (!owner || !ContainsLocked(owner.Get()))
        return VFW_E_NOT_IN_GRAPH;
    if (DirectionOf(ppinOut) != PINDIR_OUTPUT)
        return VFW_E_INVALID_DIRECTION;
    return RenderLocked(ppinOut, 0);
}

// Depth grows by one for each filter joined on the way down. The call at depth 7 can still attach
// an eighth filter, but free outputs on that filter would need depth 8 and fail, so the eighth has
// to end the chain.
HRESULT CFilterGraph::RenderLocked(IPin* out, int depth) {
    if (IsConnected(out))
        return VFW_E_ALREADY_CONNECTED;
    if (depth >= kMaxDepth)
        return VFW_E_CANNOT_RENDER;
    // The pin's own filter is passed over, so an output is not fed straight back into its own
    // input.
    ComPtr<IBaseFilter> owner = FilterOf(out);

    // Filters already in the graph first, as they were added.
    std::vector<ComPtr<IBaseFilter>> present;
    // A referenced copy is walked instead of m_filters, since the recursion below adds and removes
    // filters and would upset an iteration over the list.
    for (const Entry& e : m_filters) {
        if (owner && e.filter == owner.Get())
            continue;
        e.filter->AddRef();
        present.emplace_back(e.filter);
    }
    for (ComPtr<IBaseFilter>& f : present) {
        // Unlike the candidates further down, a filter that was already present stays in the graph
        // when it does not fit.
        HRESULT hr = ConnectToFilterLocked(out, f.Get(), nullptr, depth + 1);
        if (SUCCEEDED(hr))
            return hr;
    }

    // Then registered filters by merit; one that will not join or connect is dropped.
    FilterQuery query;
    // needOutput stays false, so both renderers and filters that need further rendering qualify.
    query.inputTypes = QueryTypes(out);
    for (const RegisteredFilter& candidate : FindMatchingFilters(query)) {
        ComPtr<IBaseFilter> filter;
        HRESULT hr = CoCreateInstance(candidate.clsid, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IBaseFilter, filter.OutVoid());
        if (FAILED(hr) || !filter) {
            MmrTrace("Render: cannot create %s: 0x%08X\n", candidate.name.c_str(),
                     static_cast<unsigned>(hr));
            continue;
        }
        if (FAILED(AddFilter(filter.Get(), WideName(candidate.name).c_str())))
            continue;
        hr = ConnectToFilterLocked(out, filter.Get(), nullptr, depth + 1);
        if (SUCCEEDED(hr))
            return hr;
        RemoveFilterLocked(filter.Get());
    }
    MmrTrace("Render: no filter takes the pin: VFW_E_CANNOT_RENDER\n");
    return VFW_E_CANNOT_RENDER;
}

// Picks the class from the file name or URL, adds the filter to the graph and loads it. A null
// ppFilter is allowed; on failure it is not written, and a filter whose Load fails is taken out
// again.
HRESULT CFilterGraph::AddSourceFilterLocked(LPCWSTR file, LPCWSTR name, IBaseFilter** ppFilter) {
    CLSID clsid{};
    HRESULT hr = ChooseSourceFilter(file, &clsid);
    if (FAILED(hr))
        return hr;
    ComPtr<IBaseFilter> filter;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.OutVoid());
    if (FAILED(hr) || !filter) {
        MmrTrace("source filter cannot be created: 0x%08X: VFW_E_CANNOT_LOAD_SOURCE_FILTER\n",
                 static_cast<unsigned>(hr));
        return VFW_E_CANNOT_LOAD_SOURCE_FILTER;
    }
    ComPtr<IFileSourceFilter> source;
    // Checked before AddFilter, so a filter that cannot load a file never enters the graph.
    if (FAILED(filter->QueryInterface(IID_IFileSourceFilter, source.OutVoid())) || !source) {
        MmrTrace("source filter has no IFileSourceFilter: VFW_E_CANNOT_LOAD_SOURCE_FILTER\n");
        return VFW_E_CANNOT_LOAD_SOURCE_FILTER;
    }
    hr = AddFilter(filter.Get(), name != nullptr ? name : file);
    if (FAILED(hr))
        return hr;
    // Loaded once it is in the graph: a source filter may look at the graph while loading.
    hr = source->Load(file, nullptr);
    if (FAILED(hr)) {
        RemoveFilterLocked(filter.Get());
        return hr;
    }
    // Detach hands this function's reference to the caller, who must release it.
    if (ppFilter != nullptr)
        *ppFilter = filter.Detach();
    return S_OK;
}

STDMETHODIMP CFilterGraph::AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName,
                                           IBaseFilter** ppFilter) {
    CheckPointer(lpcwstrFileName, E_POINTER);
    CheckPointer(ppFilter, E_POINTER);
    *ppFilter = nullptr;
    CAutoLock hold(&m_csGraph);
    return AddSourceFilterLocked(lpcwstrFileName, lpcwstrFilterName, ppFilter);
}

// The file name also serves as the filter's name. The source is removed only when none of its
// outputs could be rendered; a partial render keeps it and returns the success code.
STDMETHODIMP CFilterGraph::RenderFile(LPCWSTR lpcwstrFile, LPCWSTR /*lpcwstrPlayList*/) {
    CheckPointer(lpcwstrFile, E_POINTER);
    CAutoLock hold(&m_csGraph);
    ComPtr<IBaseFilter> source;
    HRESULT hr = AddSourceFilterLocked(lpcwstrFile, lpcwstrFile, source.Out());
    if (FAILED(hr))
        return hr;
    // A source that has built its own graph (and shows no pins) has nothing left to render.
    hr = RenderOutputsLocked(source.Get(), 0);
    if (FAILED(hr))
        RemoveFilterLocked(source.Get());
    return hr;
}

// A BSTR points at its first character, so it can be passed on as a wide string; a null one gets
// E_POINTER from the other overload.
STDMETHODIMP CFilterGraph::RenderFile(BSTR strFilename) {
    return RenderFile(static_cast<LPCWSTR>(strFilename), nullptr);
}

STDMETHODIMP CFilterGraph::AddSourceFilter(BSTR, IDispatch** ppUnk) {
    CheckPointer(ppUnk, E_POINTER);
    *ppUnk = nullptr;
    return E_NOTIMPL;  // the automation filter collections are not offered
}

STDMETHODIMP CFilterGraph::SetLogFile(DWORD_PTR) {
    return S_OK;
}
STDMETHODIMP CFilterGraph::Abort() {
    return S_OK;
}
STDMETHODIMP CFilterGraph::ShouldOperationContinue() {
    return S_OK;
}

}  // namespace mmr::host
