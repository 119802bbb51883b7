// Host declarations of the DirectShow interfaces, each with the platform's methods in the
// platform's order. Include platform/dshow/dshow.h rather than this file.
#pragma once

#ifndef _WIN32

#include "platform/com/unknown.h"
#include "platform/com/wintypes.h"
#include "platform/dshow/dshow_types.h"

// These abstract interfaces are the contract between a filter graph, its filters and the
// application. The graph holds filters, filters expose pins, and two pins agree on a media type
// and an allocator before samples flow from the output pin into the other pin's IMemInputPin.
// Control runs from IMediaControl on the graph to IMediaFilter on each filter, and events come
// back through IMediaEventSink to IMediaEvent. Method order fixes the virtual table layout, so
// methods must not be reordered or inserted.
struct IBaseFilter;
struct IEnumFilters;
struct IEnumMediaTypes;
struct IEnumPins;
// IFilterGraph and IBaseFilter name each other in their signatures, so neither could be declared
// without a forward declaration.
struct IFilterGraph;
struct IMediaSample;
struct IMemAllocator;
struct IPin;
struct IReferenceClock;

// Interfaces are released, never deleted through their pointer: each has a protected
// non-virtual destructor, as IUnknown does.
#define MMR_INTERFACE_END(name) \
protected:                      \
    ~name() = default

// --- Monikers: only what IFilterMapper2's signatures name ---------------------------------

// Opaque on the host: nothing here binds or names a moniker. The platform's IMoniker has
// the IPersistStream and binding methods; host code may only use IUnknown on it.
struct IMoniker : IUnknown {
    // The macro switches access to protected and leaves it so. It must therefore come last: a
    // method declared after it could not be called through the interface.
    MMR_INTERFACE_END(IMoniker);
};

// Follows the usual COM enumerator pattern, a cursor over a list, which the pin, media type and
// filter enumerators below share.
struct IEnumMoniker : IUnknown {
    // Gives up to celt items and their number; fewer than asked for is S_FALSE, which still passes
    // SUCCEEDED. The caller releases each pointer it receives.
    STDMETHOD(Next)(ULONG celt, IMoniker** rgelt, ULONG* pceltFetched) PURE;
    STDMETHOD(Skip)(ULONG celt) PURE;
    STDMETHOD(Reset)() PURE;
    // The copy starts at the current position and then moves independently of the original.
    STDMETHOD(Clone)(IEnumMoniker** ppenum) PURE;
    MMR_INTERFACE_END(IEnumMoniker);
};

// --- Pins and media types ----------------------------------------------------------------

struct IPin : IUnknown {
    // Called on the output pin, which drives the negotiation. pmt may be null or partly specified,
    // leaving the pins to find a type they both accept.
    STDMETHOD(Connect)(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) PURE;
    // The connecting pin calls this on its peer with one complete proposed type. A refusal lets
    // the connector go on to its next candidate.
    STDMETHOD(ReceiveConnection)(IPin* pConnector, const AM_MEDIA_TYPE* pmt) PURE;
    // Breaks this pin's side only, so a full disconnection needs the call on both pins.
    STDMETHOD(Disconnect)() PURE;
    // The peer comes back with a reference that the caller must release.
    STDMETHOD(ConnectedTo)(IPin** pPin) PURE;
    // Fills the caller's structure, but its format block is a separate allocation that the caller
    // must free.
    STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE* pmt) PURE;
    // The filter pointer inside the returned structure is counted too and must be released.
    STDMETHOD(QueryPinInfo)(PIN_INFO* pInfo) PURE;
    STDMETHOD(QueryDirection)(PIN_DIRECTION* pPinDir) PURE;
    // The string is task memory that the caller frees with CoTaskMemFree. IBaseFilter::FindPin
    // takes the same identifier back.
    STDMETHOD(QueryId)(LPWSTR* Id) PURE;
    // A refusal is S_FALSE, which has the value 1 and passes SUCCEEDED, so compare the result with
    // S_OK.
    STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE* pmt) PURE;
    STDMETHOD(EnumMediaTypes)(IEnumMediaTypes** ppEnum) PURE;
    STDMETHOD(QueryInternalConnections)(IPin** apPin, ULONG* nPin) PURE;
    // Travels in order with the samples: no more data follows until a flush or a new run.
    STDMETHOD(EndOfStream)() PURE;
    // Overtakes the queued data: the pin passes the call downstream, refuses new samples and frees
    // a blocked Receive. It therefore arrives on a thread other than the streaming one.
    STDMETHOD(BeginFlush)() PURE;
    // Ends the refusal begun by BeginFlush, so queued data must be gone by the time it returns.
    STDMETHOD(EndFlush)() PURE;
    // Announces the range and rate for the samples that follow; their time stamps count from
    // tStart.
    STDMETHOD(NewSegment)(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) PURE;
    MMR_INTERFACE_END(IPin);
};

struct IEnumPins : IUnknown {
    // If the filter's set of pins changes, the enumerator reports that it is out of sync until
    // Reset is called.
    STDMETHOD(Next)(ULONG cPins, IPin** ppPins, ULONG* pcFetched) PURE;
    STDMETHOD(Skip)(ULONG cPins) PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(Clone)(IEnumPins** ppEnum) PURE;
    MMR_INTERFACE_END(IEnumPins);
};

struct IEnumMediaTypes : IUnknown {
    // Each returned structure is task memory. The caller frees its format block first, then the
    // structure itself.
    STDMETHOD(Next)(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) PURE;
    STDMETHOD(Skip)(ULONG cMediaTypes) PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(Clone)(IEnumMediaTypes** ppEnum) PURE;
    MMR_INTERFACE_END(IEnumMediaTypes);
};

// --- Samples and allocators --------------------------------------------------------------

struct IMediaSample : IUnknown {
    // The address points into the sample's own buffer, so it is good only while the caller holds a
    // reference to the sample.
    STDMETHOD(GetPointer)(BYTE** ppBuffer) PURE;
    // Returns the buffer's capacity directly rather than an HRESULT; the bytes in use are given by
    // GetActualDataLength.
    STDMETHOD_(LONG, GetSize)() PURE;
    // Times are stream times in 100 ns units. A sample may have none, or a start without a stop,
    // so the result code matters.
    STDMETHOD(GetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) PURE;
    // Passed by pointer so that null can clear the time stamps.
    STDMETHOD(SetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) PURE;
    // The answer is S_OK or S_FALSE, both success codes; IsPreroll and IsDiscontinuity answer the
    // same way.
    STDMETHOD(IsSyncPoint)() PURE;
    STDMETHOD(SetSyncPoint)(BOOL bIsSyncPoint) PURE;
    STDMETHOD(IsPreroll)() PURE;
    STDMETHOD(SetPreroll)(BOOL bIsPreroll) PURE;
    STDMETHOD_(LONG, GetActualDataLength)() PURE;
    STDMETHOD(SetActualDataLength)(LONG lLen) PURE;
    // Yields a type only when the format changes with this sample, otherwise S_FALSE and null. A
    // returned type belongs to the caller.
    STDMETHOD(GetMediaType)(AM_MEDIA_TYPE** ppMediaType) PURE;
    STDMETHOD(SetMediaType)(AM_MEDIA_TYPE* pMediaType) PURE;
    STDMETHOD(IsDiscontinuity)() PURE;
    STDMETHOD(SetDiscontinuity)(BOOL bDiscontinuity) PURE;
    // Media times are positions in the source, such as frame numbers, and are independent of the
    // stream times from GetTime.
    STDMETHOD(GetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) PURE;
    STDMETHOD(SetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) PURE;
    MMR_INTERFACE_END(IMediaSample);
};

// Adds its methods after those of IMediaSample, so a pointer to it also serves as the older
// interface. The byte count lets a caller exchange just the leading part of the properties
// structure.
struct IMediaSample2 : IMediaSample {
    STDMETHOD(GetProperties)(DWORD cbProperties, BYTE* pbProperties) PURE;
    STDMETHOD(SetProperties)(DWORD cbProperties, const BYTE* pbProperties) PURE;
    MMR_INTERFACE_END(IMediaSample2);
};

// Owns a fixed pool of samples. The order is SetProperties, Commit, then GetBuffer; properties
// cannot change while the pool is committed.
struct IMemAllocator : IUnknown {
    // pActual may differ from the request, so the caller has to check it before relying on a
    // buffer size or count.
    STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) PURE;
    STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES* pProps) PURE;
    STDMETHOD(Commit)() PURE;
    // Makes a waiting GetBuffer fail, which lets a streaming thread finish on stop. Samples still
    // held elsewhere remain valid until they are released.
    STDMETHOD(Decommit)() PURE;
    // Waits for a free sample unless the flags forbid it, so a consumer that holds every buffer
    // stalls the producer.
    STDMETHOD(GetBuffer)
    (IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
     DWORD dwFlags) PURE;
    // For the sample's own use when its last reference goes; other code simply releases the
    // sample.
    STDMETHOD(ReleaseBuffer)(IMediaSample* pBuffer) PURE;
    MMR_INTERFACE_END(IMemAllocator);
};

struct IMemInputPin : IUnknown {
    STDMETHOD(GetAllocator)(IMemAllocator** ppAllocator) PURE;
    // The output pin makes the final choice of allocator and reports it here. With bReadOnly set,
    // the receiver must not alter the buffers.
    STDMETHOD(NotifyAllocator)(IMemAllocator* pAllocator, BOOL bReadOnly) PURE;
    STDMETHOD(GetAllocatorRequirements)(ALLOCATOR_PROPERTIES* pProps) PURE;
    // May block, which paces the sender. A pin that keeps the sample after returning must add a
    // reference; S_FALSE tells the sender to stop.
    STDMETHOD(Receive)(IMediaSample* pSample) PURE;
    // On an early stop, nSamplesProcessed tells the sender how many samples were taken.
    STDMETHOD(ReceiveMultiple)
    (IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) PURE;
    STDMETHOD(ReceiveCanBlock)() PURE;
    MMR_INTERFACE_END(IMemInputPin);
};

// --- Clocks ------------------------------------------------------------------------------

struct IReferenceClock : IUnknown {
    // Counts in 100 ns units, so one second is 10,000,000. The time does not run backwards.
    STDMETHOD(GetTime)(REFERENCE_TIME* pTime) PURE;
    // Signals the event once, at baseTime + streamTime: a base of 50,000,000 and a stream time of
    // 20,000,000 fire at 70,000,000.
    STDMETHOD(AdviseTime)
    (REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
     DWORD_PTR* pdwAdviseCookie) PURE;
    // Uses a semaphore so that periods which pass while the waiter is busy are counted, not
    // merged. It goes on until Unadvise gets the cookie.
    STDMETHOD(AdvisePeriodic)
    (REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
     DWORD_PTR* pdwAdviseCookie) PURE;
    STDMETHOD(Unadvise)(DWORD_PTR dwAdviseCookie) PURE;
    MMR_INTERFACE_END(IReferenceClock);
};

struct IAMClockAdjust : IUnknown {
    STDMETHOD(SetClockDelta)(REFERENCE_TIME rtDelta) PURE;
    MMR_INTERFACE_END(IAMClockAdjust);
};

// --- Filters and graphs ------------------------------------------------------------------

struct IMediaFilter : IPersist {
    STDMETHOD(Stop)() PURE;
    STDMETHOD(Pause)() PURE;
    // tStart is the clock time at which stream time is zero, so a sample stamped t is due at
    // tStart + t.
    STDMETHOD(Run)(REFERENCE_TIME tStart) PURE;
    // Changes of state can finish later than the call that began them. A transition still under
    // way is reported with a success code, so SUCCEEDED alone does not show that it is complete.
    STDMETHOD(GetState)(DWORD dwMilliSecsTimeout, FILTER_STATE* State) PURE;
    // Null is allowed and means running without a clock, so samples are not held back for their
    // times.
    STDMETHOD(SetSyncSource)(IReferenceClock* pClock) PURE;
    STDMETHOD(GetSyncSource)(IReferenceClock** pClock) PURE;
    MMR_INTERFACE_END(IMediaFilter);
};

// Inherits the state control of IMediaFilter and the class identifier of IPersist, and adds the
// pins and the link to the graph.
struct IBaseFilter : IMediaFilter {
    STDMETHOD(EnumPins)(IEnumPins** ppEnum) PURE;
    STDMETHOD(FindPin)(LPCWSTR Id, IPin** ppPin) PURE;
    // The graph pointer in the structure may be null; when set, it holds a reference that the
    // caller releases.
    STDMETHOD(QueryFilterInfo)(FILTER_INFO* pInfo) PURE;
    // A null pGraph tells the filter that it has left the graph. The filter keeps the pointer
    // without a reference, since the graph already references its filters and a cycle would keep
    // both alive.
    STDMETHOD(JoinFilterGraph)(IFilterGraph* pGraph, LPCWSTR pName) PURE;
    STDMETHOD(QueryVendorInfo)(LPWSTR* pVendorInfo) PURE;
    MMR_INTERFACE_END(IBaseFilter);
};

struct IEnumFilters : IUnknown {
    STDMETHOD(Next)(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) PURE;
    STDMETHOD(Skip)(ULONG cFilters) PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(Clone)(IEnumFilters** ppEnum) PURE;
    MMR_INTERFACE_END(IEnumFilters);
};

struct IFilterGraph : IUnknown {
    STDMETHOD(AddFilter)(IBaseFilter* pFilter, LPCWSTR pName) PURE;
    STDMETHOD(RemoveFilter)(IBaseFilter* pFilter) PURE;
    STDMETHOD(EnumFilters)(IEnumFilters** ppEnum) PURE;
    STDMETHOD(FindFilterByName)(LPCWSTR pName, IBaseFilter** ppFilter) PURE;
    // Joins just these two pins and inserts no filters between them, unlike
    // IGraphBuilder::Connect.
    STDMETHOD(ConnectDirect)(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) PURE;
    STDMETHOD(Reconnect)(IPin* ppin) PURE;
    // Acts on the one pin given, so its peer needs a call of its own.
    STDMETHOD(Disconnect)(IPin* ppin) PURE;
    STDMETHOD(SetDefaultSyncSource)() PURE;
    MMR_INTERFACE_END(IFilterGraph);
};

struct IGraphBuilder : IFilterGraph {
    // May add intermediate filters, such as a decoder, when the pins cannot be joined directly.
    STDMETHOD(Connect)(IPin* ppinOut, IPin* ppinIn) PURE;
    STDMETHOD(Render)(IPin* ppinOut) PURE;
    STDMETHOD(RenderFile)(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) PURE;
    STDMETHOD(AddSourceFilter)
    (LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName, IBaseFilter** ppFilter) PURE;
    // The file handle travels as an integer; zero ends the logging.
    STDMETHOD(SetLogFile)(DWORD_PTR hFile) PURE;
    STDMETHOD(Abort)() PURE;
    // Meant for long operations to poll after Abort: S_FALSE asks them to stop, so test for S_OK.
    STDMETHOD(ShouldOperationContinue)() PURE;
    MMR_INTERFACE_END(IGraphBuilder);
};

struct IMediaEventSink : IUnknown {
    // The two parameters are integers wide enough to hold a pointer; their meaning, and who frees
    // them, depends on the event code.
    STDMETHOD(Notify)(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) PURE;
    MMR_INTERFACE_END(IMediaEventSink);
};

// Implemented by source filters that read a named file. Load comes first, since it determines what
// the output pins offer.
struct IFileSourceFilter : IUnknown {
    STDMETHOD(Load)(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) PURE;
    STDMETHOD(GetCurFile)(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) PURE;
    MMR_INTERFACE_END(IFileSourceFilter);
};

struct IQualityControl : IUnknown {
    // Carries lateness reports from a renderer upstream, so that earlier filters can drop or thin
    // out work. A sink set through SetSink receives them instead.
    STDMETHOD(Notify)(IBaseFilter* pSelf, Quality q) PURE;
    STDMETHOD(SetSink)(IQualityControl* piqc) PURE;
    MMR_INTERFACE_END(IQualityControl);
};

struct IAMovieSetup : IUnknown {
    STDMETHOD(Register)() PURE;
    STDMETHOD(Unregister)() PURE;
    MMR_INTERFACE_END(IAMovieSetup);
};

struct IAMFilterMiscFlags : IUnknown {
    STDMETHOD_(ULONG, GetMiscFlags)() PURE;
    MMR_INTERFACE_END(IAMFilterMiscFlags);
};

// Registers filters by category and merit and searches them by media type, which is how a graph
// builder finds candidates.
struct IFilterMapper2 : IUnknown {
    STDMETHOD(CreateCategory)
    (REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) PURE;
    STDMETHOD(UnregisterFilter)
    (const CLSID* pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) PURE;
    STDMETHOD(RegisterFilter)
    (REFCLSID clsidFilter, LPCWSTR Name, IMoniker** ppMoniker, const CLSID* pclsidCategory,
     LPCOLESTR szInstance, const REGFILTER2* prf2) PURE;
    // Each type count is in pairs of major type and subtype: a cInputTypes of 2 means four GUIDs
    // at pInputTypes.
    STDMETHOD(EnumMatchingFilters)
    (IEnumMoniker** ppEnum, DWORD dwFlags, BOOL bExactMatch, DWORD dwMerit, BOOL bInputNeeded,
     DWORD cInputTypes, const GUID* pInputTypes, const REGPINMEDIUM* pMedIn,
     const CLSID* pPinCategoryIn, BOOL bRender, BOOL bOutputNeeded, DWORD cOutputTypes,
     const GUID* pOutputTypes, const REGPINMEDIUM* pMedOut, const CLSID* pPinCategoryOut) PURE;
    MMR_INTERFACE_END(IFilterMapper2);
};

// --- Seeking -----------------------------------------------------------------------------

struct IMediaSeeking : IUnknown {
    STDMETHOD(GetCapabilities)(DWORD* pCapabilities) PURE;
    // The mask is both input and output: the caller sets the flags it needs and gets back those
    // available. S_FALSE means only some are.
    STDMETHOD(CheckCapabilities)(DWORD* pCapabilities) PURE;
    STDMETHOD(IsFormatSupported)(const GUID* pFormat) PURE;
    STDMETHOD(QueryPreferredFormat)(GUID* pFormat) PURE;
    STDMETHOD(GetTimeFormat)(GUID* pFormat) PURE;
    STDMETHOD(IsUsingTimeFormat)(const GUID* pFormat) PURE;
    // Sets the unit of the LONGLONG positions in the other methods, so a value read before the
    // change cannot be reused after it.
    STDMETHOD(SetTimeFormat)(const GUID* pFormat) PURE;
    STDMETHOD(GetDuration)(LONGLONG* pDuration) PURE;
    STDMETHOD(GetStopPosition)(LONGLONG* pStop) PURE;
    STDMETHOD(GetCurrentPosition)(LONGLONG* pCurrent) PURE;
    STDMETHOD(ConvertTimeFormat)
    (LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source, const GUID* pSourceFormat) PURE;
    // Each position has its own flags, which say whether it is absolute, relative or left alone.
    // Both can thus change in one seek.
    STDMETHOD(SetPositions)
    (LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) PURE;
    STDMETHOD(GetPositions)(LONGLONG* pCurrent, LONGLONG* pStop) PURE;
    STDMETHOD(GetAvailable)(LONGLONG* pEarliest, LONGLONG* pLatest) PURE;
    STDMETHOD(SetRate)(double dRate) PURE;
    STDMETHOD(GetRate)(double* pdRate) PURE;
    STDMETHOD(GetPreroll)(LONGLONG* pllPreroll) PURE;
    MMR_INTERFACE_END(IMediaSeeking);
};

// --- Automation (dual) interfaces of the graph manager and the renderers ------------------

struct IMediaControl : IDispatch {
    STDMETHOD(Run)() PURE;
    STDMETHOD(Pause)() PURE;
    STDMETHOD(Stop)() PURE;
    // Waits up to msTimeout for a pending change of state, because Run and Pause may return before
    // it is complete.
    STDMETHOD(GetState)(LONG msTimeout, OAFilterState* pfs) PURE;
    STDMETHOD(RenderFile)(BSTR strFilename) PURE;
    STDMETHOD(AddSourceFilter)(BSTR strFilename, IDispatch** ppUnk) PURE;
    STDMETHOD(get_FilterCollection)(IDispatch** ppUnk) PURE;
    STDMETHOD(get_RegFilterCollection)(IDispatch** ppUnk) PURE;
    STDMETHOD(StopWhenReady)() PURE;
    MMR_INTERFACE_END(IMediaControl);
};

struct IMediaEvent : IDispatch {
    // The handle belongs to the graph, so the caller waits on it but must not close it.
    STDMETHOD(GetEventHandle)(OAEVENT* hEvent) PURE;
    // Each event retrieved needs a matching FreeEventParams with the same code and parameters,
    // since these may hold strings or references.
    STDMETHOD(GetEvent)
    (LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) PURE;
    STDMETHOD(WaitForCompletion)(LONG msTimeout, LONG* pEvCode) PURE;
    STDMETHOD(CancelDefaultHandling)(LONG lEvCode) PURE;
    STDMETHOD(RestoreDefaultHandling)(LONG lEvCode) PURE;
    STDMETHOD(FreeEventParams)(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) PURE;
    MMR_INTERFACE_END(IMediaEvent);
};

struct IMediaEventEx : IMediaEvent {
    // Posts lMsg to the window as a prompt; the handler then drains the queue with GetEvent until
    // it is empty.
    STDMETHOD(SetNotifyWindow)(OAHWND hwnd, LONG lMsg, LONG_PTR lInstanceData) PURE;
    STDMETHOD(SetNotifyFlags)(LONG lNoNotifyFlags) PURE;
    STDMETHOD(GetNotifyFlags)(LONG* lplNoNotifyFlags) PURE;
    MMR_INTERFACE_END(IMediaEventEx);
};

// Works in REFTIME, seconds held in a double, not in 100 ns units: 2.5 here equals 25,000,000 as a
// REFERENCE_TIME.
struct IMediaPosition : IDispatch {
    STDMETHOD(get_Duration)(REFTIME* plength) PURE;
    STDMETHOD(put_CurrentPosition)(REFTIME llTime) PURE;
    STDMETHOD(get_CurrentPosition)(REFTIME* pllTime) PURE;
    STDMETHOD(get_StopTime)(REFTIME* pllTime) PURE;
    STDMETHOD(put_StopTime)(REFTIME llTime) PURE;
    STDMETHOD(get_PrerollTime)(REFTIME* pllTime) PURE;
    STDMETHOD(put_PrerollTime)(REFTIME llTime) PURE;
    STDMETHOD(put_Rate)(double dRate) PURE;
    STDMETHOD(get_Rate)(double* pdRate) PURE;
    STDMETHOD(CanSeekForward)(LONG* pCanSeekForward) PURE;
    STDMETHOD(CanSeekBackward)(LONG* pCanSeekBackward) PURE;
    MMR_INTERFACE_END(IMediaPosition);
};

struct IBasicAudio : IDispatch {
    // Hundredths of a decibel, from -10000 for silence to 0 for full volume; -600 is a cut of 6
    // dB.
    STDMETHOD(put_Volume)(LONG lVolume) PURE;
    STDMETHOD(get_Volume)(LONG* plVolume) PURE;
    STDMETHOD(put_Balance)(LONG lBalance) PURE;
    STDMETHOD(get_Balance)(LONG* plBalance) PURE;
    MMR_INTERFACE_END(IBasicAudio);
};

struct IVideoWindow : IDispatch {
    STDMETHOD(put_Caption)(BSTR strCaption) PURE;
    STDMETHOD(get_Caption)(BSTR* strCaption) PURE;
    STDMETHOD(put_WindowStyle)(LONG WindowStyle) PURE;
    STDMETHOD(get_WindowStyle)(LONG* WindowStyle) PURE;
    STDMETHOD(put_WindowStyleEx)(LONG WindowStyleEx) PURE;
    STDMETHOD(get_WindowStyleEx)(LONG* WindowStyleEx) PURE;
    STDMETHOD(put_AutoShow)(LONG AutoShow) PURE;
    STDMETHOD(get_AutoShow)(LONG* AutoShow) PURE;
    STDMETHOD(put_WindowState)(LONG WindowState) PURE;
    STDMETHOD(get_WindowState)(LONG* WindowState) PURE;
    STDMETHOD(put_BackgroundPalette)(LONG BackgroundPalette) PURE;
    STDMETHOD(get_BackgroundPalette)(LONG* pBackgroundPalette) PURE;
    STDMETHOD(put_Visible)(LONG Visible) PURE;
    STDMETHOD(get_Visible)(LONG* pVisible) PURE;
    STDMETHOD(put_Left)(LONG Left) PURE;
    STDMETHOD(get_Left)(LONG* pLeft) PURE;
    STDMETHOD(put_Width)(LONG Width) PURE;
    STDMETHOD(get_Width)(LONG* pWidth) PURE;
    STDMETHOD(put_Top)(LONG Top) PURE;
    STDMETHOD(get_Top)(LONG* pTop) PURE;
    STDMETHOD(put_Height)(LONG Height) PURE;
    STDMETHOD(get_Height)(LONG* pHeight) PURE;
    // Makes the video window a child of the given one. The owner should be cleared before its
    // window is destroyed.
    STDMETHOD(put_Owner)(OAHWND Owner) PURE;
    STDMETHOD(get_Owner)(OAHWND* Owner) PURE;
    STDMETHOD(put_MessageDrain)(OAHWND Drain) PURE;
    STDMETHOD(get_MessageDrain)(OAHWND* Drain) PURE;
    // The getter precedes the setter here and for FullScreenMode, unlike the properties above;
    // that order is part of the table layout and must stay.
    STDMETHOD(get_BorderColor)(LONG* Color) PURE;
    STDMETHOD(put_BorderColor)(LONG Color) PURE;
    STDMETHOD(get_FullScreenMode)(LONG* FullScreenMode) PURE;
    STDMETHOD(put_FullScreenMode)(LONG FullScreenMode) PURE;
    STDMETHOD(SetWindowForeground)(LONG Focus) PURE;
    STDMETHOD(NotifyOwnerMessage)(OAHWND hwnd, LONG uMsg, LONG_PTR wParam, LONG_PTR lParam) PURE;
    STDMETHOD(SetWindowPosition)(LONG Left, LONG Top, LONG Width, LONG Height) PURE;
    // The last two values are a size, not edges as in RECT: left 10 and width 100 put the right
    // edge at 110.
    STDMETHOD(GetWindowPosition)(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) PURE;
    STDMETHOD(GetMinIdealImageSize)(LONG* pWidth, LONG* pHeight) PURE;
    STDMETHOD(GetMaxIdealImageSize)(LONG* pWidth, LONG* pHeight) PURE;
    STDMETHOD(GetRestorePosition)(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) PURE;
    STDMETHOD(HideCursor)(LONG HideCursor) PURE;
    STDMETHOD(IsCursorHidden)(LONG* CursorHidden) PURE;
    MMR_INTERFACE_END(IVideoWindow);
};

// Selects a source rectangle of the video and a destination rectangle in the window; the picture
// is scaled from the first to the second.
struct IBasicVideo : IDispatch {
    STDMETHOD(get_AvgTimePerFrame)(REFTIME* pAvgTimePerFrame) PURE;
    STDMETHOD(get_BitRate)(LONG* pBitRate) PURE;
    STDMETHOD(get_BitErrorRate)(LONG* pBitErrorRate) PURE;
    STDMETHOD(get_VideoWidth)(LONG* pVideoWidth) PURE;
    STDMETHOD(get_VideoHeight)(LONG* pVideoHeight) PURE;
    STDMETHOD(put_SourceLeft)(LONG SourceLeft) PURE;
    STDMETHOD(get_SourceLeft)(LONG* pSourceLeft) PURE;
    STDMETHOD(put_SourceWidth)(LONG SourceWidth) PURE;
    STDMETHOD(get_SourceWidth)(LONG* pSourceWidth) PURE;
    STDMETHOD(put_SourceTop)(LONG SourceTop) PURE;
    STDMETHOD(get_SourceTop)(LONG* pSourceTop) PURE;
    STDMETHOD(put_SourceHeight)(LONG SourceHeight) PURE;
    STDMETHOD(get_SourceHeight)(LONG* pSourceHeight) PURE;
    STDMETHOD(put_DestinationLeft)(LONG DestinationLeft) PURE;
    STDMETHOD(get_DestinationLeft)(LONG* pDestinationLeft) PURE;
    STDMETHOD(put_DestinationWidth)(LONG DestinationWidth) PURE;
    STDMETHOD(get_DestinationWidth)(LONG* pDestinationWidth) PURE;
    STDMETHOD(put_DestinationTop)(LONG DestinationTop) PURE;
    STDMETHOD(get_DestinationTop)(LONG* pDestinationTop) PURE;
    STDMETHOD(put_DestinationHeight)(LONG DestinationHeight) PURE;
    STDMETHOD(get_DestinationHeight)(LONG* pDestinationHeight) PURE;
    STDMETHOD(SetSourcePosition)(LONG Left, LONG Top, LONG Width, LONG Height) PURE;
    STDMETHOD(GetSourcePosition)(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) PURE;
    STDMETHOD(SetDefaultSourcePosition)() PURE;
    STDMETHOD(SetDestinationPosition)(LONG Left, LONG Top, LONG Width, LONG Height) PURE;
    STDMETHOD(GetDestinationPosition)(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) PURE;
    STDMETHOD(SetDefaultDestinationPosition)() PURE;
    STDMETHOD(GetVideoSize)(LONG* pWidth, LONG* pHeight) PURE;
    STDMETHOD(GetVideoPaletteEntries)
    (LONG StartIndex, LONG Entries, LONG* pRetrieved, LONG* pPalette) PURE;
    // Called twice: a null pDIBImage yields the size needed, then a second call fills a buffer of
    // that size.
    STDMETHOD(GetCurrentImage)(LONG* pBufferSize, LONG* pDIBImage) PURE;
    // Answers S_OK or S_FALSE, as does the next method, so the result must be compared rather than
    // tested with SUCCEEDED.
    STDMETHOD(IsUsingDefaultSource)() PURE;
    STDMETHOD(IsUsingDefaultDestination)() PURE;
    MMR_INTERFACE_END(IBasicVideo);
};

#undef MMR_INTERFACE_END

#endif
