// CTaviMMRFilter, the redirection renderer: takes the place of a player's audio and video
// renderers, announces each media type to the thin client, forwards every sample to it as an
// AV packet (uncompressed YUY2 as JPEG frames), mirrors the graph's state changes as
// commands, and hands the graph's Video Renderer colour-key frames only.
//
// Pins: 0 audio input ("Audio input pin"), 1 video input ("Video input pin", id "In"),
// 2 output ("Output pin", id "Out", only while the video input is connected).
//
// Threads and locks. Lock order m_csFilter -> m_csReceive -> m_csStream -> the table lock of
// g_rendererBySlot. The control thread changes state under m_csFilter; the video streaming
// thread holds m_csReceive, the audio one m_csStream; the window thread and the network
// server's reader thread take no filter lock. Calls into the network server run inside a
// ClientLink::Use, which is taken last and never held while a filter lock is taken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/basic_audio.h"
#include "netserver/network_server.h"
#include "platform/baseclasses/refclock.h"
#include "platform/baseclasses/streams.h"
#include "renderer/client_link.h"
#include "renderer/pacing.h"
#include "renderer/renderer_guids.h"

class MmrJpegEncoder;
class CMMRAudioInputPin;
class CMMRVideoInputPin;
class CMMROutputPin;

class CTaviMMRFilter : public CTransformFilter {
    friend class CMMRAudioInputPin;
    friend class CMMRVideoInputPin;
    friend class CMMROutputPin;

public:
    // The class factory's creation function: none when the constructor refuses.
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    // Refuses (E_OUTOFMEMORY in *phr) on a desktop below 15 bits per pixel and inside
    // explorer.exe.
    CTaviMMRFilter(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
    ~CTaviMMRFilter() override;

    DECLARE_IUNKNOWN
    // Adds IBasicAudio, IReferenceClock, and IMediaSeeking / IMediaPosition of the audio
    // input while it is connected.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    // Transform hooks.
    HRESULT CheckInputType(const CMediaType* mtIn) override;  // video_format.cpp
    HRESULT CheckTransform(const CMediaType*, const CMediaType*) override { return S_OK; }
    HRESULT DecideBufferSize(IMemAllocator* pAllocator,
                             ALLOCATOR_PROPERTIES* pprop) override;        // output_pin.cpp
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;  // output_pin.cpp
    HRESULT StartStreaming() override;                                     // filter_state.cpp
    HRESULT StopStreaming() override { return S_OK; }
    HRESULT Receive(IMediaSample* pSample) override;  // video_receive.cpp
    HRESULT EndOfStream() override;                   // filter_state.cpp
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT AlterQuality(Quality) override { return S_FALSE; }
    // The video input's connection type becomes the input's state (video_format.cpp).
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;
    HRESULT CheckConnect(PIN_DIRECTION, IPin*) override { return S_OK; }
    HRESULT BreakConnect(PIN_DIRECTION) override { return S_OK; }
    HRESULT CompleteConnect(PIN_DIRECTION, IPin*) override { return S_OK; }

    // IMediaFilter (filter_state.cpp).
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

    // Joining runs the admission checks and links to the client; leaving stops the window
    // thread.
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;

    // The MmrEventCallback of every renderer: message 16 raises EC_COMPLETE on the filter of
    // the session's slot when an end of stream is pending there.
    static int32_t OnClientEvent(int32_t messageId, const uint8_t* payload, int32_t length,
                                 int32_t sessionId);

    // For tests and the window thread.
    int32_t SessionId() const { return m_sessionId.load(); }
    bool HasNetworkServer() const { return m_link.Present(); }
    bool LinkFailed() const { return m_bLinkFailed.load(); }
    bool CompressedVideo() const { return m_bCompressedVideo.load(); }
    LONG ColorKeyBits() const { return m_colorKeyBits.load(); }

private:
    // Link (mmrfilter.cpp).
    HRESULT ConnectToClient();
    void CloseNetworkServer();
    // A command without payload; S_OK and nothing sent without a link or after a failure.
    HRESULT SendSimpleCommand(int32_t commandId, uint32_t timeoutMs);
    // A command with payload; the result's status, -1 when there is no link.
    int32_t SendCommand(int32_t commandId, const uint8_t* payload, size_t length,
                        uint32_t timeoutMs);
    // One AV packet; its result, -1 when there is no link.
    int32_t SendAVData(const mmr::MmrAvPacket& packet);
    // One media sample as an AV packet: S_OK (sent or dropped), S_FALSE (the send failed and
    // the link is closed).
    HRESULT SendSample(IMediaSample* pSample, bool isVideo);
    // One AV packet of the sample's times and flags around `payload`; a failed send closes
    // the link (S_FALSE). With `flagsNeedTimes` (JPEG frames) the sync-point and
    // discontinuity flags go only with the times.
    HRESULT SendPacketOf(IMediaSample* pSample, int32_t packetType, const BYTE* payload,
                         LONG length, bool flagsNeedTimes);
    // A sample packet could not be sent: the link is closed for good, and a running graph is
    // told the stream has ended.
    void OnSampleSendFailed();
    bool AudioConnected();
    bool VideoConnected();

    // State machine (filter_state.cpp).
    // Ends a send blocked on a client that stopped reading, after the link's grace (1 s);
    // called once the client has been told (STOP, BEGINFLUSH), so a client that reads again
    // when told keeps its link.
    void EndBlockedSend();
    // The ends of the stream, its completion and the pending answer belong to one run.
    void ResetStreamEnds();
    // EC_COMPLETE, at most once between a start (or flush) and the next.
    void RaiseComplete();
    // A flush of one input begins: the client hears BEGINFLUSH once per flush, whichever
    // input flushes first; S_FALSE when nothing was sent. m_csFilter held or taken.
    HRESULT BeginInputFlush(bool video);
    // One input's end of stream; END_OF_STREAM goes out when every connected input has ended.
    HRESULT InputEnded(bool video);
    HRESULT SendEndOfStream();

    // Video path (video_receive.cpp).
    void PaceVideo(IMediaSample* pSample);
    HRESULT SendJpegFrame(IMediaSample* pSample);

    // Colour key (color_key.cpp); m_csReceive held.
    void PrepareColorKeyRow();
    void FillColorKeyFrame(IMediaSample* pSample);
    HRESULT DeliverColorKeyFrame();

    // Window tracking (video_window.cpp).
    void FindVideoWindow();
    int32_t UpdateVideoWindowPosition();
    void VideoWindowThread();
    void StartWindowThread();
    void StopWindowThread();

    // Announces a video media type: the client's status, -1 without an answer.
    int32_t SendVideoFormat(const AM_MEDIA_TYPE& mt, uint32_t timeoutMs);

    // What a video type makes of the input (video_format.cpp). Every check works it out;
    // only a connection, or a change of type that a sample brings, keeps it: a question
    // (QueryAccept) leaves a connected input as it was.
    struct VideoInputState {
        bool compressed;
        LONG videoWidth, videoHeight, sourceWidth, sourceHeight;
    };
    VideoInputState CurrentVideoInputState() const;
    // The type check into *state; with `announce` the client is asked (VIDEO_FORMAT).
    HRESULT CheckVideoType(const AM_MEDIA_TYPE& mt, bool announce, VideoInputState* state);
    void AdoptVideoType(const AM_MEDIA_TYPE& mt);

    CMMRVideoInputPin* VideoPin();
    CMMROutputPin* OutputPin();

    std::atomic<int32_t> m_sessionId{0};
    std::atomic<bool> m_bCompressedVideo{true};
    CMMRAudioInputPin* m_pAudioPin = nullptr;        // owned; created by the first GetPin
    std::unique_ptr<MmrJpegEncoder> m_pJpegEncoder;  // video pin lock or m_csReceive
    CCritSec m_csStream;
    std::atomic<bool> m_bAudioEndFlushOwed{false};
    std::atomic<bool> m_bVideoEndFlushOwed{false};
    mmr::MmrProxyReply m_clientReply;  // control thread
    CSystemClock m_clock;
    std::atomic<LONG> m_sourceWidth{0};
    std::atomic<LONG> m_sourceHeight{0};
    std::atomic<LONG> m_videoWidth{0};
    std::atomic<LONG> m_videoHeight{0};
    LONG m_outputStride = 0;  // guarded by m_csReceive
    CMMRBasicAudio m_basicAudio;
    // Found by StartStreaming (control thread), read by the window and streaming threads,
    // released by the destructor after both have ended. m_pBasicVideo is stored first.
    std::atomic<IVideoWindow*> m_pVideoWindow{nullptr};
    std::atomic<IBasicVideo*> m_pBasicVideo{nullptr};
    mmr::renderer::LatestStart m_lastVideoStart;
    mmr::renderer::LatestStart m_lastAudioStart;
    LONG m_lastWindowRect[4] = {0, 0, 0, 0};  // window thread only
    std::vector<BYTE> m_pColorKeyRow;         // guarded by m_csReceive
    bool m_bColorKeyRowFilled = false;        // guarded by m_csReceive
    std::atomic<LONG> m_colorKeyBits{32};
    mmr::renderer::ClientLink m_link;  // m_pNetworkServer
    std::atomic<bool> m_bLinkFailed{false};
    std::atomic<bool> m_bCompletePending{false};
    std::atomic<bool> m_bFirstSampleAfterRun{false};
    std::atomic<bool> m_bLinkLossReported{false};
    std::atomic<bool> m_bCompleteRaised{false};   // EC_COMPLETE raised in this run
    std::atomic<bool> m_bVideoEnded{false};       // the video input has had its end of stream
    std::atomic<bool> m_bAudioEnded{false};       // the audio input has had its end of stream
    std::atomic<bool> m_bEndOfStreamSent{false};  // END_OF_STREAM handed to the link

    // The window thread and the way to stop it.
    std::mutex m_windowThreadMutex;  // around starting, stopping and joining
    std::thread m_hWindowThread;     // guarded by m_windowThreadMutex
    std::mutex m_windowStopMutex;
    std::condition_variable m_windowStopChanged;
    bool m_windowStop = false;  // guarded by m_windowStopMutex
};

// The filter of each session slot (session id mod 32), for the client event callback.
// Entries change under the table lock, which OnClientEvent holds while it raises an event.
constexpr int kRendererSlots = 32;
extern CTaviMMRFilter* g_rendererBySlot[kRendererSlots];
