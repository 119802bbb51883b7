// The filter object: creation checks, COM identity, pins, graph admission, the client link,
// the client's events, sample packets and destruction.
#include "renderer/mmrfilter.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <string>

#include "common/graph_helpers.h"
#include "netserver/simple_command.h"
#include "platform/os/display.h"
#include "platform/os/module_info.h"
#include "platform/os/trace.h"
#include "renderer/audio_input_pin.h"
#include "renderer/jpeg/jpeg_encoder.h"
#include "renderer/output_pin.h"
#include "renderer/video_input_pin.h"

// Finds the filter for a client event, which carries only a session id. The pointers are not
// owned: ConnectToClient enters a filter, and the destructor and CloseNetworkServer take it out.
CTaviMMRFilter* g_rendererBySlot[kRendererSlots] = {};

namespace {

using mmr::renderer::ClientLink;

// Guards g_rendererBySlot. Taken last of all locks; held by OnClientEvent while it raises
// an event, so a filter that has left its slot can no longer be reached.
std::mutex& RendererTableLock() {
    // The mutex is not recursive, so code running under it must not call CloseNetworkServer or
    // anything else that takes it again.
    static std::mutex lock;
    return lock;
}

// The remainder keeps the sign of a negative id, so it is shifted into range: with 16 slots, for
// example, -3 would land in slot 13. Different sessions can share a slot, so users of the table
// also compare the filter or its session id.
int SlotOf(int32_t sessionId) {
    int slot = sessionId % kRendererSlots;
    return slot < 0 ? slot + kRendererSlots : slot;
}

// The program's file name without its directory, lower-cased; empty when unknown.
std::string HostProgramName() {
    std::string path;
    if (!mmr::os::GetModuleInfo().ProcessImageName(&path) || path.empty())
        return {};
    // Either kind of slash ends the directory part, and a path without one is used whole.
    // C:\Windows\Explorer.EXE gives explorer.exe.
    size_t cut = path.find_last_of("\\/");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    // The lambda takes unsigned char because tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

bool GraphHolds(IFilterGraph* graph, REFCLSID clsid) {
    // The lookup hands back a counted reference; only its presence matters here, so GraphHolds
    // releases it at once.
    IBaseFilter* found = mmr::FindFilterByClassId(graph, clsid);
    if (found == nullptr)
        return false;
    found->Release();
    return true;
}

}  // namespace

// --- Creation ------------------------------------------------------------------------------

CUnknown* WINAPI CTaviMMRFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    MmrTrace("CREATING NEW MMR FILTER\n");
    HRESULT local = S_OK;
    // The constructor reports refusal through phr alone, so a caller that passes null still gets a
    // place to write it and the check after construction works.
    if (phr == nullptr)
        phr = &local;
    auto* filter = new (std::nothrow) CTaviMMRFilter(nullptr, pUnk, phr);
    if (filter == nullptr) {
        *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    // The object exists even when the constructor refused, so it is deleted here, and the
    // destructor must cope with a filter that never had pins or a client.
    if (FAILED(*phr)) {
        delete filter;
        return nullptr;
    }
    return filter;
}

// Refuses to run on displays below 15 bits per pixel and inside one particular host program. Both
// refusals set phr and return early, leaving a whole object for CreateInstance to delete. When the
// display depth or the host name cannot be read, that check is skipped and creation goes on.
CTaviMMRFilter::CTaviMMRFilter(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CTransformFilter(pName, pUnk, CLSID_TaviMMRFilter),
      m_clock(nullptr, GetOwner(), phr),
      m_basicAudio(nullptr, GetOwner()) {
    DWORD bits = 0;
    if (mmr::os::GetDisplayMode().CurrentBitsPerPixel(&bits)) {
        m_colorKeyBits = static_cast<LONG>(bits);
        if (bits < 15) {
            *phr = E_OUTOFMEMORY;
            return;
        }
    }
    const std::string program = HostProgramName();
    if (!program.empty()) {
        MmrTrace("Launched by %s\n", program.c_str());
        // The name was lower-cased by HostProgramName, so this matches whatever the case on disk.
        if (program == "explorer.exe") {
            MmrTrace("REFUSE to Launch by explorer.exe\n");
            *phr = E_OUTOFMEMORY;
            return;
        }
    }
}

CTaviMMRFilter::~CTaviMMRFilter() {
    MmrTrace("MMR FILTER DESTRUCTOR :%d\n", m_sessionId.load());
    {
        // First of all: no client event may reach a filter that is going away.
        std::lock_guard<std::mutex> hold(RendererTableLock());
        int slot = SlotOf(m_sessionId);
        // The slot may have passed to a filter with a later session, whose entry must stay.
        if (g_rendererBySlot[slot] == this)
            g_rendererBySlot[slot] = nullptr;
    }
    StopWindowThread();
    // The base class deletes only m_pInput and m_pOutput, so the third pin is deleted here.
    delete m_pAudioPin;
    m_pAudioPin = nullptr;
    m_pColorKeyRow.clear();
    // The exchange takes the pointer out in one step, so the reference is released only once.
    if (IVideoWindow* window = m_pVideoWindow.exchange(nullptr))
        window->Release();
    if (IBasicVideo* video = m_pBasicVideo.exchange(nullptr))
        video->Release();
    m_pJpegEncoder.reset();
    CloseNetworkServer();
}

// --- COM identity and pins -----------------------------------------------------------------

STDMETHODIMP CTaviMMRFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    // Audio volume and the clock are answered by member objects that were built with this filter's
    // owner, so callers still see one COM object.
    if (IsEqualIID(riid, IID_IBasicAudio))
        return m_basicAudio.NonDelegatingQueryInterface(riid, ppv);
    if (IsEqualIID(riid, IID_IReferenceClock))
        return m_clock.NonDelegatingQueryInterface(riid, ppv);
    // Seeking goes to the audio pin only while it is connected and has seeking to offer; otherwise
    // the base class answers.
    if ((IsEqualIID(riid, IID_IMediaPosition) || IsEqualIID(riid, IID_IMediaSeeking)) &&
        m_pAudioPin != nullptr && m_pAudioPin->HasSeeking() && m_pAudioPin->IsConnected())
        return m_pAudioPin->NonDelegatingQueryInterface(riid, ppv);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

int CTaviMMRFilter::GetPinCount() {
    // Has to agree with GetPin: index 2, the output pin, exists only while the video input is
    // connected.
    return m_pInput != nullptr && m_pInput->IsConnected() ? 3 : 2;
}

CBasePin* CTaviMMRFilter::GetPin(int n) {
    // All pins are made on the first call, and a non-null m_pInput marks that as done.
    if (m_pInput == nullptr) {
        HRESULT hr = S_OK;
        m_pInput =
            new (std::nothrow) CMMRVideoInputPin(nullptr, this, &hr, MMR_WIDE("Video input pin"));
        if (m_pInput == nullptr)
            return nullptr;
        m_pOutput = new (std::nothrow) CMMROutputPin(nullptr, this, &hr, MMR_WIDE("Output pin"));
        if (m_pOutput == nullptr) {
            // With the input pin gone again, the next GetPin starts over instead of finding half a
            // set.
            delete m_pInput;
            m_pInput = nullptr;
            return nullptr;
        }
        m_pAudioPin =
            new (std::nothrow) CMMRAudioInputPin(nullptr, this, &hr, MMR_WIDE("Audio input pin"));
    }
    switch (n) {
        case 0:
            return m_pAudioPin;
        case 1:
            return m_pInput;
        case 2:
            return m_pInput->IsConnected() ? m_pOutput : nullptr;
        default:
            return nullptr;
    }
}

CMMRVideoInputPin* CTaviMMRFilter::VideoPin() {
    // The cast holds because GetPin is where m_pInput is made, always as this type; a null pointer
    // stays null.
    return static_cast<CMMRVideoInputPin*>(m_pInput);
}

CMMROutputPin* CTaviMMRFilter::OutputPin() {
    return static_cast<CMMROutputPin*>(m_pOutput);
}

bool CTaviMMRFilter::AudioConnected() {
    return m_pAudioPin != nullptr && m_pAudioPin->IsConnected();
}

bool CTaviMMRFilter::VideoConnected() {
    return m_pInput != nullptr && m_pInput->IsConnected();
}

// --- Graph membership ----------------------------------------------------------------------

STDMETHODIMP CTaviMMRFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
    // A null graph means the filter is leaving. The client link is kept, and ConnectToClient finds
    // it when the filter joins a graph again.
    if (pGraph == nullptr) {
        StopWindowThread();
        HRESULT hr = CTransformFilter::JoinFilterGraph(nullptr, pName);
        // A client event that read the old event sink has finished with it once we pass.
        std::lock_guard<std::mutex> barrier(RendererTableLock());
        return hr;
    }
    // A count of one passes; two or more refuse the join.
    if (mmr::CountFiltersByClassId(pGraph, CLSID_TaviMMRFilter) > 1) {
        mmr::os::DebugOutput("***ANOTHER INSTANCE***");
        return E_INVALIDARG;
    }
    if (GraphHolds(pGraph, mmr::renderer::kConflictFilterClsid))
        return E_INVALIDARG;
    if (GraphHolds(pGraph, CLSID_VideoRendererDefault))
        return E_INVALIDARG;
    if (GraphHolds(pGraph, CLSID_VideoMixingRenderer))
        MmrTrace("WARNING: USING VideoMixingRenderer\n");
    // Done before the base class joins, so a filter without a client never becomes a member of the
    // graph.
    if (FAILED(ConnectToClient())) {
        MmrTrace("Connection fail\n");
        return E_INVALIDARG;
    }
    return CTransformFilter::JoinFilterGraph(pGraph, pName);
}

// --- The client link -----------------------------------------------------------------------

HRESULT CTaviMMRFilter::ConnectToClient() {
    if (m_link.Present())
        return S_OK;
    MmrTrace("Try Connect to client...");
    int32_t session = 0;
    int32_t status = -1;
    mmr::MmrNetworkServer* server =
        mmr::MmrCreateNetworkServerInterface(&session, &status, &m_clientReply);
    // Stored before the slot is filled, because OnClientEvent compares it with the id in the
    // message.
    m_sessionId = session;
    m_link.Publish(server);
    if (server == nullptr || status != 0)
        return E_OUTOFMEMORY;
    {
        // The slot is filled before the callback is registered, so even the first event finds its
        // filter.
        std::lock_guard<std::mutex> hold(RendererTableLock());
        g_rendererBySlot[SlotOf(session)] = this;
    }
    MmrTrace("INTIALIZED PROXY with Session Id = %d\n", session);
    int32_t connected = 0;
    {
        // The Use keeps the server from being withdrawn during both calls. The callback is set
        // only once the socket is connected.
        ClientLink::Use use(m_link);
        connected = use->MmrConnectSocket(session);
        if (connected == 0)
            use->SetEventCallback(&CTaviMMRFilter::OnClientEvent, session);
    }
    if (connected != 0)
        return static_cast<HRESULT>(connected);
    m_basicAudio.SetNetworkServer(server, session);
    return S_OK;
}

// Cuts the ways to the server in order: the slot, so no event arrives; the audio control, which
// holds its own pointer; then the link. Only then is the server destroyed. A second call finds no
// link and returns.
void CTaviMMRFilter::CloseNetworkServer() {
    MmrTrace("CloseNetworkServer...");
    if (!m_link.Present())
        return;
    {
        // Let go before Withdraw starts waiting, so an event that needs this lock meanwhile is not
        // held up.
        std::lock_guard<std::mutex> hold(RendererTableLock());
        int slot = SlotOf(m_sessionId);
        if (g_rendererBySlot[slot] == this)
            g_rendererBySlot[slot] = nullptr;
    }
    m_basicAudio.ClearNetworkServer();
    // Waits for the calls in progress on other threads; only one closer gets the server.
    if (m_link.Withdraw() == nullptr)
        return;
    mmr::MmrDestroyNetworkServerInterface(m_sessionId);
    MmrTrace("Closed\n");
}

int32_t CTaviMMRFilter::OnClientEvent(int32_t messageId, const uint8_t* /*payload*/,
                                      int32_t /*length*/, int32_t sessionId) {
    MmrTrace("Received Callback from Client");
    if (messageId != mmr::CLIENT_END_OF_STREAM)
        return 0;
    std::lock_guard<std::mutex> hold(RendererTableLock());
    CTaviMMRFilter* filter = g_rendererBySlot[SlotOf(sessionId)];
    // A slot reused by a later session is not the session this message is for.
    if (filter == nullptr || filter->m_sessionId != sessionId)
        return 0;
    MmrTrace("End of stream event called");
    if (filter->m_bCompletePending.exchange(false))
        filter->RaiseComplete();
    return 0;
}

HRESULT CTaviMMRFilter::SendSimpleCommand(int32_t commandId, uint32_t timeoutMs) {
    // Lives until the helper returns, so the server cannot be destroyed in the middle of the
    // command.
    ClientLink::Use use(m_link);
    return mmr::SendSimpleCommand(use.get(), m_sessionId, m_bLinkFailed, commandId, timeoutMs);
}

int32_t CTaviMMRFilter::SendCommand(int32_t commandId, const uint8_t* payload, size_t length,
                                    uint32_t timeoutMs) {
    // The span is only a view, so the caller's payload has to stay valid until this method
    // returns.
    const mmr::MmrCommand command(commandId, m_sessionId,
                                  std::span<const uint8_t>(payload, length));
    mmr::MmrResult result;
    {
        ClientLink::Use use(m_link);
        // -1 tells that the link was already closed and nothing was sent.
        if (!use)
            return -1;
        use->SendCmd(&command, &result, timeoutMs);
    }
    // The reply's data is not wanted here, only its status, so the payload is freed before
    // returning.
    result.ReleasePayload();
    return result.status;
}

int32_t CTaviMMRFilter::SendAVData(const mmr::MmrAvPacket& packet) {
    ClientLink::Use use(m_link);
    if (!use)
        return -1;
    return use->SendAVData(&packet, m_sessionId);
}

HRESULT CTaviMMRFilter::SendSample(IMediaSample* pSample, bool isVideo) {
    BYTE* data = nullptr;
    pSample->GetPointer(&data);
    const LONG length = pSample->GetActualDataLength();
    if (data == nullptr || length < 0 || !m_link.Present() || m_bLinkFailed)
        return S_OK;
    return SendPacketOf(pSample, isVideo ? mmr::VIDEO_SAMPLE : mmr::AUDIO_SAMPLE, data, length,
                        false);
}

HRESULT CTaviMMRFilter::SendPacketOf(IMediaSample* pSample, int32_t packetType, const BYTE* payload,
                                     LONG length, bool flagsNeedTimes) {
    mmr::MmrAvPacket packet;
    packet.header.packetType = packetType;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    const bool timed = pSample->GetTime(&start, &stop) == S_OK;
    if (timed) {
        packet.header.timesValid = 1;
        packet.header.startTime = start;
        packet.header.stopTime = stop;
    }
    if (timed || !flagsNeedTimes) {
        packet.header.syncPoint = pSample->IsSyncPoint() == S_OK ? 1 : 0;
        packet.header.discontinuity = pSample->IsDiscontinuity() == S_OK ? 1 : 0;
    }
    packet.header.payloadLength = length;
    packet.payload = payload;
    int32_t sent = 0;
    {
        ClientLink::Use use(m_link);
        if (!use)
            return S_OK;  // closed meanwhile by the other input
        sent = use->SendAVData(&packet, m_sessionId);
    }
    if (sent != 0) {
        OnSampleSendFailed();
        return S_FALSE;
    }
    return S_OK;
}

void CTaviMMRFilter::OnSampleSendFailed() {
    m_bLinkFailed = true;
    CloseNetworkServer();
    // The upstream filter stops at S_FALSE and will send no end of stream: the graph learns
    // of the end here, once.
    if (m_State == State_Running && !m_bLinkLossReported.exchange(true)) {
        m_bCompletePending = false;
        RaiseComplete();
    }
}
