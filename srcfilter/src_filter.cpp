#include "srcfilter/src_filter.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "common/graph_helpers.h"
#include "netserver/simple_command.h"
#include "platform/com/activation.h"
#include "platform/com/taskmem.h"
#include "platform/os/display.h"
#include "platform/os/trace.h"
#include "srcfilter/src_video_stream.h"

// {CA5D5362-6720-4666-8405-3928915F9571}
extern "C" const CLSID CLSID_TaviMMRSrcFilter = {
    0xca5d5362, 0x6720, 0x4666, {0x84, 0x05, 0x39, 0x28, 0x91, 0x5f, 0x95, 0x71}};

namespace {

using mmr::src::CMMRSrcVideoStream;

constexpr int kSlots = 32;
constexpr DWORD kMinBitsPerPixel = 15;
constexpr auto kTrackingPeriod = std::chrono::milliseconds(500);

// The filters by session slot. The lock is held while the callback raises its event, so a
// filter that has cleared its entry is never reached by a callback again.
std::mutex& TableLock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: filters may outlive statics
    return *lock;
}
CTaviMMRSrcFilter* g_srcFilters[kSlots] = {};  // guarded by TableLock()

int SlotOf(int32_t sessionId) {
    return static_cast<int>(((sessionId % kSlots) + kSlots) % kSlots);
}

// What the class factory is handed in place of the filter when the filter cannot be made:
// a kit object whose queries are the URL reader's. The factory's first reference is this
// object's; when it lets that go, only the caller's interface keeps the reader.
class CUrlReaderStandIn : public CUnknown {
public:
    explicit CUrlReaderStandIn(IBaseFilter* reader)
        : CUnknown(NAME("URL reader stand-in"), nullptr), m_reader(reader) {}
    ~CUrlReaderStandIn() override { m_reader->Release(); }
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        return m_reader->QueryInterface(riid, ppv);
    }

private:
    IBaseFilter* const m_reader;  // referenced
};

}  // namespace

CUnknown* CALLBACK CTaviMMRSrcFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    HRESULT hr = S_OK;
    auto* filter = new (std::nothrow) CTaviMMRSrcFilter(pUnk, &hr);
    if (filter != nullptr && SUCCEEDED(hr)) {
        if (phr != nullptr)
            *phr = hr;
        return filter;
    }
    delete filter;
    // The platform's URL reader stands in; the outer unknown is not passed on.
    IBaseFilter* reader = nullptr;
    hr = CoCreateInstance(CLSID_URLReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&reader));
    if (phr != nullptr)
        *phr = hr;
    if (FAILED(hr) || reader == nullptr)
        return nullptr;
    auto* standIn = new (std::nothrow) CUrlReaderStandIn(reader);
    if (standIn == nullptr) {
        reader->Release();
        if (phr != nullptr)
            *phr = E_OUTOFMEMORY;
    }
    return standIn;
}

CTaviMMRSrcFilter::CTaviMMRSrcFilter(LPUNKNOWN pUnk, HRESULT* phr)
    : CSource(nullptr, pUnk, CLSID_TaviMMRSrcFilter),
      m_basicAudio(nullptr, static_cast<IBaseFilter*>(this)) {
    DWORD bits = 0;
    if (mmr::os::GetDisplayMode().CurrentBitsPerPixel(&bits) && bits < kMinBitsPerPixel) {
        MmrTrace("display of %u bits per pixel: no source filter\n", static_cast<unsigned>(bits));
        if (phr != nullptr)
            *phr = E_OUTOFMEMORY;
    }
}

CTaviMMRSrcFilter::~CTaviMMRSrcFilter() {
    // Leaving the graph has ended the tracking thread; a filter that never left one (or
    // was paused outside a graph) has it ended here.
    EndTrackingThread();
    if (m_pServer.load() != nullptr)
        ReleaseSession();
    delete[] m_pszUrl;
    m_pszUrl = nullptr;
    delete m_pSeeking.exchange(nullptr);
    delete m_pPosition.exchange(nullptr);
    if (m_pFallbackSource != nullptr)
        m_pFallbackSource->Release();
    if (m_pFallbackFilter != nullptr)
        m_pFallbackFilter->Release();
    MmrTrace("MMR SRC FILTER DESTRUCTOR\n");
}

STDMETHODIMP CTaviMMRSrcFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IBasicAudio)
        return m_basicAudio.NonDelegatingQueryInterface(riid, ppv);
    if (riid == IID_IFileSourceFilter)
        return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    if (riid == IID_IMediaSeeking) {
        if (CMMRSourceSeeking* seeking = m_pSeeking.load(std::memory_order_acquire))
            return seeking->NonDelegatingQueryInterface(riid, ppv);
    }
    if (riid == IID_IMediaPosition) {
        if (CMMRSourcePosition* position = m_pPosition.load(std::memory_order_acquire))
            return position->NonDelegatingQueryInterface(riid, ppv);
    }
    return CSource::NonDelegatingQueryInterface(riid, ppv);
}

// --- the client session --------------------------------------------------------------------

HRESULT CTaviMMRSrcFilter::ConnectToClient() {
    if (m_pServer.load() != nullptr)
        return S_OK;
    int32_t sessionId = 0;
    int32_t error = 0;
    mmr::MmrNetworkServer* server =
        mmr::MmrCreateNetworkServerInterface(&sessionId, &error, &m_proxyReply);
    m_sessionId = sessionId;
    m_pServer.store(server);
    if (server == nullptr || error != 0)
        return E_OUTOFMEMORY;
    m_basicAudio.SetNetworkServer(server, m_sessionId);
    std::lock_guard<std::mutex> lock(TableLock());
    g_srcFilters[SlotOf(m_sessionId)] = this;
    return S_OK;
}

void CTaviMMRSrcFilter::ReleaseSession() {
    m_basicAudio.ClearNetworkServer();
    if (CMMRSourceSeeking* seeking = m_pSeeking.load())
        seeking->ClearNetworkServer();
    {
        std::lock_guard<std::mutex> lock(TableLock());
        CTaviMMRSrcFilter*& entry = g_srcFilters[SlotOf(m_sessionId)];
        if (entry == this)
            entry = nullptr;
    }
    mmr::MmrDestroyNetworkServerInterface(m_sessionId);
    m_pServer.store(nullptr);
}

void CTaviMMRSrcFilter::SendSimpleCommand(int32_t commandId, uint32_t timeoutMs) {
    mmr::SendSimpleCommand(m_pServer.load(), m_sessionId, false, commandId, timeoutMs);
}

int32_t CTaviMMRSrcFilter::OpenUrl() {
    const std::u16string_view url(reinterpret_cast<const char16_t*>(m_pszUrl),
                                  static_cast<size_t>(lstrlenW(m_pszUrl)));
    const mmr::MmrCommand command(mmr::OPEN_URL, m_sessionId, mmr::MmrEncodeUrl(url));
    mmr::MmrResult result;
    const int32_t outcome = m_pServer.load()->SendCmd(&command, &result, mmr::kMmrLongWait);
    // A failed write leaves the result cleared, status 0 included: the outcome tells.
    int32_t status = outcome == mmr::kMmrOk ? result.status : -1;
    if (status == 0 && result.HasPayload()) {
        const size_t n = std::min(result.payload.size(), mmr::kMmrOpenUrlReplySize);
        mmr::MmrOpenUrlReply::Decode(std::span<const uint8_t>(result.payload.data(), n),
                                     &m_urlReply);
    }
    result.ReleasePayload();
    if (status == 0 &&
        !mmr::src::IsUsablePictureSize(m_urlReply.videoWidth, m_urlReply.videoHeight)) {
        MmrTrace("OPEN_URL reply of %d x %d pixels makes no picture\n", m_urlReply.videoWidth,
                 m_urlReply.videoHeight);
        status = -1;
    }
    return status;
}

int32_t CTaviMMRSrcFilter::SourceEventCallback(int32_t eventId, const uint8_t*, int32_t,
                                               int32_t sessionId) {
    MmrTrace("Received Callback from Client");
    if (eventId != mmr::CLIENT_END_OF_STREAM)
        return 0;
    std::lock_guard<std::mutex> lock(TableLock());
    CTaviMMRSrcFilter* filter = g_srcFilters[SlotOf(sessionId)];
    if (filter != nullptr) {
        MmrTrace("Calling NotifyEvent(EC_COMPLETE): %d", filter->m_sessionId);
        filter->NotifyEvent(EC_COMPLETE, 0, 0);
    }
    return 0;
}

CTaviMMRSrcFilter* CTaviMMRSrcFilter::FilterInSlotForTesting(int slot) {
    std::lock_guard<std::mutex> lock(TableLock());
    return slot >= 0 && slot < kSlots ? g_srcFilters[slot] : nullptr;
}

// --- IFileSourceFilter -----------------------------------------------------------------------

STDMETHODIMP CTaviMMRSrcFilter::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) {
    CheckPointer(pszFileName, E_POINTER);
    // The graph is asked about its renderers, and the default graph is built, without the
    // filter lock: the graph takes its own lock before any filter's, so holding ours while
    // calling into it could deadlock against a state change on another thread. The client
    // exchange and the pin set-up stay under the filter lock.
    IFilterGraph* graph = nullptr;
    {
        CAutoLock lock(&m_cStateLock);
        if (m_pszUrl != nullptr) {
            MmrTrace("Load: a URL is loaded already: E_UNEXPECTED\n");
            return E_UNEXPECTED;
        }
        graph = m_pGraph;
    }
    IBaseFilter* present = mmr::FindFilterByClassId(graph, CLSID_VideoRendererDefault);
    if (present == nullptr)
        present = mmr::FindFilterByClassId(graph, CLSID_VideoMixingRenderer);
    const bool rendererPresent = present != nullptr;
    if (present != nullptr)
        present->Release();
    {
        CAutoLock lock(&m_cStateLock);
        // One URL per filter: its session, pin or fallback graph belong to the first one.
        if (m_pszUrl != nullptr) {
            MmrTrace("Load: a URL is loaded already: E_UNEXPECTED\n");
            return E_UNEXPECTED;
        }
        MmrWString url(pszFileName);
        HRESULT hr = ConnectToClient();
        m_transport = mmr::src::ApplyTransportSettings(&url, m_proxyReply.TransportNumber());
        m_pszUrl = new (std::nothrow) WCHAR[url.size() + 1];
        if (m_pszUrl == nullptr)
            return E_OUTOFMEMORY;
        std::memcpy(m_pszUrl, url.c_str(), (url.size() + 1) * sizeof(WCHAR));
        MmrTrace("Try Connect to client...\n");

        if (hr == S_OK) {
            m_pServer.load()->SetEventCallback(&CTaviMMRSrcFilter::SourceEventCallback,
                                               m_sessionId);
            hr = rendererPresent ? E_FAIL : static_cast<HRESULT>(OpenUrl());
        }
        if (hr != S_OK)
            MmrTrace("Connection fail\n");
        if (hr == S_OK) {
            hr = SetUpRedirection();
            if (hr != S_FALSE)
                return hr;
        }
        MmrTrace("Using Default Graph\n");
        if (m_pServer.load() != nullptr)
            ReleaseSession();
    }
    return BuildDefaultGraph(graph, pszFileName, pmt);
}

// S_OK with the output pin made, S_FALSE when the seeking objects could not be made (the
// default graph follows), or the failure that ends Load.
HRESULT CTaviMMRSrcFilter::SetUpRedirection() {
    HRESULT hr = S_OK;
    // Each object is made whole before it is published (release, paired with the acquire
    // in the QueryInterface paths).
    if (m_pSeeking.load() == nullptr) {
        auto* seeking = new (std::nothrow) CMMRSourceSeeking(
            nullptr, GetOwner(), &hr, &m_cStateLock, m_urlReply, m_pServer.load(), m_sessionId);
        if (seeking == nullptr)
            hr = E_OUTOFMEMORY;
        m_pSeeking.store(seeking, std::memory_order_release);
    }
    if (m_pPosition.load() == nullptr && SUCCEEDED(hr)) {
        auto* position = new (std::nothrow)
            CMMRSourcePosition(nullptr, GetOwner(), &hr, &m_cStateLock, m_urlReply);
        if (position == nullptr)
            hr = E_OUTOFMEMORY;
        m_pPosition.store(position, std::memory_order_release);
    }
    if (hr != S_OK)
        return S_FALSE;
    MmrTrace(" Opening Source Stream and Video Stream");
    auto* stream = new (std::nothrow) CMMRSrcVideoStream(&hr, this, MMR_WIDE("Video Output"));
    if (stream == nullptr)
        return E_OUTOFMEMORY;
    if (FAILED(hr)) {
        delete stream;  // takes itself off the pins
        return hr;
    }
    m_pStream = stream;
    return S_OK;
}

HRESULT CTaviMMRSrcFilter::BuildDefaultGraph(IFilterGraph* graph, LPCOLESTR pszFileName,
                                             const AM_MEDIA_TYPE* pmt) {
    if (graph == nullptr)
        return E_INVALIDARG;
    const CLSID clsid = m_transport.extensionParsed   ? m_transport.extensionClsid
                        : m_transport.alternateParsed ? m_transport.alternateClsid
                                                      : CLSID_URLReader;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void**>(&m_pFallbackFilter));
    if (FAILED(hr))
        return hr;
    hr = m_pFallbackFilter->QueryInterface(IID_IFileSourceFilter,
                                           reinterpret_cast<void**>(&m_pFallbackSource));
    if (FAILED(hr))
        return hr;
    hr = graph->AddFilter(m_pFallbackFilter, MMR_WIDE("URL Src Filter"));
    if (FAILED(hr))
        return hr;
    hr = m_pFallbackSource->Load(pszFileName, pmt);
    if (FAILED(hr))
        return hr;
    IPin* pin = mmr::GetPinByIndex(m_pFallbackFilter, 1);
    if (pin == nullptr)
        return E_INVALIDARG;
    IGraphBuilder* builder = nullptr;
    hr = graph->QueryInterface(IID_IGraphBuilder, reinterpret_cast<void**>(&builder));
    if (SUCCEEDED(hr)) {
        hr = builder->Render(pin);
        builder->Release();
    }
    pin->Release();
    return hr;
}

STDMETHODIMP CTaviMMRSrcFilter::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* /*pmt*/) {
    CheckPointer(ppszFileName, E_POINTER);
    *ppszFileName = nullptr;
    CAutoLock lock(&m_cStateLock);
    if (m_pszUrl == nullptr)
        return S_OK;
    const size_t bytes = (static_cast<size_t>(lstrlenW(m_pszUrl)) + 1) * sizeof(WCHAR);
    auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc(bytes));
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    std::memcpy(copy, m_pszUrl, bytes);
    *ppszFileName = copy;
    return S_OK;
}

// --- state changes ---------------------------------------------------------------------------

STDMETHODIMP CTaviMMRSrcFilter::Run(REFERENCE_TIME tStart) {
    MmrTrace("CTaviMMRSrcFilter::Run\n");
    if (mmr::MmrNetworkServer* server = m_pServer.load()) {
        uint8_t payload[8];
        mmr::MmrPutLe64(payload, static_cast<uint64_t>(tStart));
        const mmr::MmrCommand command(mmr::RUN, m_sessionId, payload);
        mmr::MmrResult result;
        server->SendCmd(&command, &result, mmr::kMmrCommandWait);
        result.ReleasePayload();
    }
    MmrTrace("CTaviMMRSrcFilter::Run Done\n");
    SetTrackingRest(true);
    return CBaseFilter::Run(tStart);
}

STDMETHODIMP CTaviMMRSrcFilter::Pause() {
    if (m_pStream != nullptr)
        m_pStream->FindVideoRendererWindow();
    MmrTrace("CTaviMMRSrcFilter::Pause\n");
    const HRESULT hr = CBaseFilter::Pause();
    if (hr == S_OK)
        SendSimpleCommand(mmr::PAUSE, mmr::kMmrLongWait);
    StartTrackingThread();
    SetTrackingRest(false);
    MmrTrace("Paused\n");
    return hr;
}

STDMETHODIMP CTaviMMRSrcFilter::Stop() {
    MmrTrace("CTaviMMRSrcFilter::Stop\n");
    const HRESULT hr = CBaseFilter::Stop();
    if (hr == S_OK)
        SendSimpleCommand(mmr::STOP, mmr::kMmrNoWait);
    return hr;
}

STDMETHODIMP CTaviMMRSrcFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
    if (pGraph == nullptr) {
        EndTrackingThread();
        const HRESULT hr = CBaseFilter::JoinFilterGraph(nullptr, pName);
        // A callback that read the graph's event sink before it was cleared holds the table
        // lock while it raises its event: once that lock has been had, none uses the graph.
        { std::lock_guard<std::mutex> barrier(TableLock()); }
        return hr;
    }
    if (mmr::CountFiltersByClassId(pGraph, m_clsid) > 1) {
        mmr::os::DebugOutput("***ANOTHER INSTANCE***");
        return E_INVALIDARG;
    }
    return CBaseFilter::JoinFilterGraph(pGraph, pName);
}

// --- SourceTrackingThread ----------------------------------------------------------------------

void CTaviMMRSrcFilter::StartTrackingThread() {
    std::lock_guard<std::mutex> hold(m_trackingThreadLock);
    if (m_hTrackingThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_trackingLock);
        m_trackingEnd = false;
    }
    m_hTrackingThread = std::thread([this] { SourceTrackingThread(); });
}

void CTaviMMRSrcFilter::SetTrackingRest(bool rest) {
    std::lock_guard<std::mutex> lock(m_trackingLock);
    m_trackingRest = rest;
    m_trackingChanged.notify_all();
}

void CTaviMMRSrcFilter::EndTrackingThread() {
    std::lock_guard<std::mutex> hold(m_trackingThreadLock);
    if (!m_hTrackingThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_trackingLock);
        m_trackingEnd = true;
        m_trackingChanged.notify_all();
    }
    m_hTrackingThread.join();
}

void CTaviMMRSrcFilter::SourceTrackingThread() {
    if (m_pStream == nullptr)
        return;
    std::unique_lock<std::mutex> lock(m_trackingLock);
    for (;;) {
        // Rest and end are seen only here, between rounds; a round's commands run without
        // the lock, so telling the thread anything never waits for a command exchange.
        if (m_trackingChanged.wait_for(lock, kTrackingPeriod, [this] { return m_trackingEnd; }))
            return;
        m_trackingChanged.wait(lock, [this] { return !m_trackingRest || m_trackingEnd; });
        if (m_trackingEnd)
            return;
        lock.unlock();
        m_pStream->ReportVideoWindow();
        m_basicAudio.PollMuteState();
        lock.lock();
    }
}
