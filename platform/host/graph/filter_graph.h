// The host's filter graph manager (CLSID_FilterGraph): the filters of one graph, their
// connections (direct, through intermediate filters from the mapper, or rendered), the
// source filter for a URL, the graph's state and clock, its event queue and seeking.
//
// Locking: m_csGraph guards the filter list, the graph state and the clock, and is held
// around every change of them, including the calls into filters that such a change makes.
// It is re-entrant, so a filter may call back into the graph from JoinFilterGraph, Load or
// a pin connection on the same thread. Events (IMediaEventSink::Notify) never take it: they
// may come from streaming threads while the control thread holds it in Stop.
#pragma once

#include <string>
#include <vector>

#include "platform/baseclasses/streams.h"
#include "platform/com/wstring.h"
#include "platform/host/graph/graph_events.h"
#include "platform/host/graph/pin_util.h"

namespace mmr::host {

class CFilterGraph : public CUnknown,
                     public IGraphBuilder,
                     public IMediaControl,
                     public IMediaEventEx,
                     public IMediaEventSink,
                     public IMediaFilter,
                     public IMediaSeeking,
                     public IMediaPosition {
public:
    explicit CFilterGraph(LPUNKNOWN pUnk);
    ~CFilterGraph() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IFilterGraph
    // The filter is listed first, then asked to join; a refusal removes it again and is
    // returned. A name already in use gets " 0001", " 0002", ... appended
    // (VFW_S_DUPLICATE_NAME); a null name becomes "Filter".
    STDMETHODIMP AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override;
    // Disconnects the filter's pins, leaves it without clock and graph, releases it.
    STDMETHODIMP RemoveFilter(IBaseFilter* pFilter) override;
    // A snapshot of the filters, in the order they were added.
    STDMETHODIMP EnumFilters(IEnumFilters** ppEnum) override;
    STDMETHODIMP FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override;
    STDMETHODIMP ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Reconnect(IPin* ppin) override;
    STDMETHODIMP Disconnect(IPin* ppin) override;
    STDMETHODIMP SetDefaultSyncSource() override;

    // IGraphBuilder
    STDMETHODIMP Connect(IPin* ppinOut, IPin* ppinIn) override;
    STDMETHODIMP Render(IPin* ppinOut) override;
    STDMETHODIMP RenderFile(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) override;
    STDMETHODIMP AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName,
                                 IBaseFilter** ppFilter) override;
    STDMETHODIMP SetLogFile(DWORD_PTR hFile) override;
    STDMETHODIMP Abort() override;
    STDMETHODIMP ShouldOperationContinue() override;

    // IDispatch (of IMediaControl, IMediaEventEx, IMediaPosition): no type information.
    DECLARE_NO_TYPEINFO_IDISPATCH

    // IMediaControl (and IMediaFilter's Stop and Pause): filters change state downstream
    // first; S_FALSE while some filter has not completed the change.
    STDMETHODIMP Run() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP GetState(LONG msTimeout, OAFilterState* pfs) override;
    STDMETHODIMP RenderFile(BSTR strFilename) override;
    STDMETHODIMP AddSourceFilter(BSTR strFilename, IDispatch** ppUnk) override;
    STDMETHODIMP get_FilterCollection(IDispatch** ppUnk) override;
    STDMETHODIMP get_RegFilterCollection(IDispatch** ppUnk) override;
    STDMETHODIMP StopWhenReady() override;

    // IMediaEvent / IMediaEventEx. The event handle is, on the host, the HANDLE of a kit
    // event (CAMEvent, manual reset): set while events wait in the queue.
    STDMETHODIMP GetEventHandle(OAEVENT* hEvent) override;
    STDMETHODIMP GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2,
                          LONG msTimeout) override;
    STDMETHODIMP WaitForCompletion(LONG msTimeout, LONG* pEvCode) override;
    STDMETHODIMP CancelDefaultHandling(LONG lEvCode) override;
    STDMETHODIMP RestoreDefaultHandling(LONG lEvCode) override;
    STDMETHODIMP FreeEventParams(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) override;
    STDMETHODIMP SetNotifyWindow(OAHWND hwnd, LONG lMsg, LONG_PTR lInstanceData) override;
    STDMETHODIMP SetNotifyFlags(LONG lNoNotifyFlags) override;
    STDMETHODIMP GetNotifyFlags(LONG* lplNoNotifyFlags) override;

    // IMediaEventSink
    STDMETHODIMP Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override;

    // IPersist / IMediaFilter
    STDMETHODIMP GetClassID(CLSID* pClassID) override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
    // A clock chosen here stays until the next call; null runs the graph without a clock
    // (samples are presented as they come).
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;

    // IMediaSeeking: forwarded to the renderers that offer it (to the other filters that do
    // when no renderer's seeking reaches a source); a seek while running pauses, seeks and
    // runs again with stream time restarting at 0.
    STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override;
    STDMETHODIMP CheckCapabilities(DWORD* pCapabilities) override;
    STDMETHODIMP IsFormatSupported(const GUID* pFormat) override;
    STDMETHODIMP QueryPreferredFormat(GUID* pFormat) override;
    STDMETHODIMP GetTimeFormat(GUID* pFormat) override;
    STDMETHODIMP IsUsingTimeFormat(const GUID* pFormat) override;
    STDMETHODIMP SetTimeFormat(const GUID* pFormat) override;
    STDMETHODIMP GetDuration(LONGLONG* pDuration) override;
    STDMETHODIMP GetStopPosition(LONGLONG* pStop) override;
    STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override;
    STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                   const GUID* pSourceFormat) override;
    STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                              DWORD dwStopFlags) override;
    STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
    STDMETHODIMP SetRate(double dRate) override;
    STDMETHODIMP GetRate(double* pdRate) override;
    STDMETHODIMP GetPreroll(LONGLONG* pllPreroll) override;

    // IMediaPosition, over IMediaSeeking in seconds.
    STDMETHODIMP get_Duration(REFTIME* plength) override;
    STDMETHODIMP put_CurrentPosition(REFTIME llTime) override;
    STDMETHODIMP get_CurrentPosition(REFTIME* pllTime) override;
    STDMETHODIMP get_StopTime(REFTIME* pllTime) override;
    STDMETHODIMP put_StopTime(REFTIME llTime) override;
    STDMETHODIMP get_PrerollTime(REFTIME* pllTime) override;
    STDMETHODIMP put_PrerollTime(REFTIME llTime) override;
    STDMETHODIMP put_Rate(double dRate) override;
    STDMETHODIMP get_Rate(double* pdRate) override;
    STDMETHODIMP CanSeekForward(LONG* pCanSeekForward) override;
    STDMETHODIMP CanSeekBackward(LONG* pCanSeekBackward) override;

private:
    struct Entry {
        IBaseFilter* filter;  // holds a reference
        MmrWString name;
    };

    // --- filters (graph_filters.cpp) ---
    bool ContainsLocked(IBaseFilter* filter);
    bool NameInUseLocked(const MmrWString& name);
    HRESULT RemoveFilterLocked(IBaseFilter* filter);
    // The filters, downstream first (each after every filter its outputs feed), referenced:
    // a filter's state change may change the list.
    std::vector<IBaseFilter*> DownstreamFirstLocked();
    std::vector<ComPtr<IBaseFilter>> StateOrderLocked();
    // Renderers: filters that say so through IAMFilterMiscFlags, or that expose no output
    // pin and have a connected input pin.
    static bool IsRenderer(IBaseFilter* filter);
    int CountRenderersLocked();

    // --- building (graph_build.cpp) ---
    HRESULT ConnectLocked(IPin* out, IPin* in, int depth);
    HRESULT RenderLocked(IPin* out, int depth);
    // Tries each unconnected input pin of `filter` for `out`.
    HRESULT ConnectToFilterLocked(IPin* out, IBaseFilter* filter, IPin* target, int depth);
    // Renders every unconnected output pin of a filter: S_OK when all rendered,
    // VFW_S_PARTIAL_RENDER when some, VFW_E_CANNOT_RENDER when none; S_OK with no outputs.
    HRESULT RenderOutputsLocked(IBaseFilter* filter, int depth);
    HRESULT AddSourceFilterLocked(LPCWSTR file, LPCWSTR name, IBaseFilter** ppFilter);

    // --- state (graph_control.cpp) ---
    HRESULT ChooseClockLocked();
    HRESULT PauseLocked();
    HRESULT RunLocked(REFERENCE_TIME tStart);
    HRESULT StopLocked();
    REFERENCE_TIME ClockNowLocked();

    // --- seeking (graph_seeking.cpp) ---
    // The IMediaSeeking of the renderers that can seek, or when none can, of the other
    // filters that can (referenced; release them).
    std::vector<IMediaSeeking*> SeekersLocked();

    CCritSec m_csGraph;
    std::vector<Entry> m_filters;            // guarded by m_csGraph
    FILTER_STATE m_state = State_Stopped;    // guarded by m_csGraph
    IReferenceClock* m_pClock = nullptr;     // guarded by m_csGraph; referenced
    bool m_clockChosenByApp = false;         // guarded by m_csGraph
    bool m_clockStale = true;                // guarded by m_csGraph: filters changed
    REFERENCE_TIME m_tStart = 0;             // guarded by m_csGraph: clock time of stream 0
    REFERENCE_TIME m_streamTimeAtPause = 0;  // guarded by m_csGraph
    REFERENCE_TIME m_positionBase = 0;       // guarded by m_csGraph: position at stream 0
    GraphEventQueue m_events;
};

// Creation function for the host COM run time.
HRESULT CreateFilterGraph(IUnknown* outer, REFIID riid, void** ppv);

}  // namespace mmr::host
