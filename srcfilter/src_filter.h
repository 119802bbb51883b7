// CTaviMMRSrcFilter: the URL source filter. It hands a whole URL to the thin client
// (OPEN_URL), which opens and plays it; locally it offers one colour-key video output and
// forwards run, pause, stop, seeks and volume. When redirection is not possible it steps
// aside and builds an ordinary graph for the URL.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/basic_audio.h"
#include "common/source_seeking.h"
#include "netserver/network_server.h"
#include "netserver/records.h"
#include "platform/baseclasses/streams.h"
#include "srcfilter/transport.h"

namespace mmr::src {
class CMMRSrcVideoStream;
}

// {CA5D5362-6720-4666-8405-3928915F9571}
extern "C" const CLSID CLSID_TaviMMRSrcFilter;

class CTaviMMRSrcFilter : public CSource, public IFileSourceFilter {
    friend class mmr::src::CMMRSrcVideoStream;

public:
    // The factory's creation function: the filter, or (when it cannot be made, as on a
    // display below 15 bits per pixel) the system URL reader in its place, with the reader's
    // creation result in *phr: the factory gets a stand-in object whose queries are the
    // reader's, so its reference counting leaves the caller the only reference. The outer
    // unknown is not passed on to the reader.
    static CUnknown* CALLBACK CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    CTaviMMRSrcFilter(LPUNKNOWN pUnk, HRESULT* phr);
    ~CTaviMMRSrcFilter() override;

    DECLARE_IUNKNOWN
    // IBasicAudio, IFileSourceFilter, and IMediaSeeking / IMediaPosition once redirected.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // RUN (8000 ms, answer ignored), rest the tracking thread, then the base.
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    // The base; on S_OK PAUSE (50000 ms, answer ignored); the tracking thread started and
    // woken. The base's result is returned.
    STDMETHODIMP Pause() override;
    // The base; on S_OK STOP without waiting.
    STDMETHODIMP Stop() override;
    // Leaving the graph ends the tracking thread. Joining a graph that holds another filter
    // of this class is refused with E_INVALIDARG.
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;

    // IFileSourceFilter. Load sends the URL to the client and sets up the output pin, or
    // builds the default graph; a second Load is refused with E_UNEXPECTED. The client
    // exchange (up to 50 s for OPEN_URL) runs under the filter lock.
    STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
    // The URL as stored (after the transport rewrite), or null before a Load.
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

    // The filter's MmrEventCallback: message 16 for a session raises EC_COMPLETE on its filter.
    static int32_t SourceEventCallback(int32_t eventId, const uint8_t* payload, int32_t length,
                                       int32_t sessionId);

    // The filter that holds a session slot, for tests; nullptr when the slot is free.
    static CTaviMMRSrcFilter* FilterInSlotForTesting(int slot);

private:
    HRESULT ConnectToClient();
    // Gives the session up: the companions lose the link, the table entry goes, the server
    // releases the session.
    void ReleaseSession();
    // Sends a command without payload for this filter's session; nothing without a server.
    void SendSimpleCommand(int32_t commandId, uint32_t timeoutMs);
    // OPEN_URL with the stored URL; the client's status, -1 when the exchange failed.
    int32_t OpenUrl();
    HRESULT SetUpRedirection();
    // The URL as the caller gave it, in an ordinary source filter of `graph`, rendered.
    HRESULT BuildDefaultGraph(IFilterGraph* graph, LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt);

    void StartTrackingThread();
    void SourceTrackingThread();
    // Between rounds of the tracking thread: rest (Run), wake (Pause), end (leaving the graph).
    void SetTrackingRest(bool rest);
    void EndTrackingThread();

    int32_t m_sessionId = 0;  // guarded by m_cStateLock
    // Owned; made once by Load under m_cStateLock and published whole: QueryInterface takes
    // no lock (Load holds it through OPEN_URL), so another thread may ask for them meanwhile.
    std::atomic<CMMRSourceSeeking*> m_pSeeking{nullptr};
    std::atomic<CMMRSourcePosition*> m_pPosition{nullptr};
    CMMRBasicAudio m_basicAudio;  // aggregated: its owner is this filter
    WCHAR* m_pszUrl = nullptr;    // guarded by m_cStateLock; owned
    // Written once by Load on the default-graph path, outside the filter lock; referenced.
    IBaseFilter* m_pFallbackFilter = nullptr;
    IFileSourceFilter* m_pFallbackSource = nullptr;
    // Read by the stream's threads while the filter holds its session.
    std::atomic<mmr::MmrNetworkServer*> m_pServer{nullptr};
    mmr::MmrOpenUrlReply m_urlReply{};        // written by Load before the stream exists
    mmr::MmrProxyReply m_proxyReply{};        // guarded by m_cStateLock
    mmr::src::TransportSettings m_transport;  // guarded by m_cStateLock: the settings of Load
    mmr::src::CMMRSrcVideoStream* m_pStream = nullptr;  // the one pin once redirected

    // SourceTrackingThread and what it is told between rounds.
    std::mutex m_trackingThreadLock;  // guards m_hTrackingThread (start and join)
    std::thread m_hTrackingThread;    // started by Pause, joined on leaving the graph
    std::mutex m_trackingLock;
    std::condition_variable m_trackingChanged;
    bool m_trackingRest = false;  // guarded by m_trackingLock
    bool m_trackingEnd = false;   // guarded by m_trackingLock
};
