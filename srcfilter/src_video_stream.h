// CMMRSrcVideoStream: the URL source filter's one output pin, "Video Output". It feeds the
// local Video Renderer frames of the client's picture size in the colour key RGB(0, 0, 16),
// 200 ms of stream time each, tells the client the key colour (COLOR_KEY) and where the
// picture lies on the desktop whenever that changes (VIDEO_WINDOW).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "netserver/network_server.h"
#include "platform/baseclasses/streams.h"

class CTaviMMRSrcFilter;

namespace mmr::src {

// Bytes of one pixel of the key colour at a bit depth, in memory order; empty for a depth
// without a pattern.
std::vector<BYTE> ColourKeyPixel(int bitDepth);

// The key-colour picture for a bitmap of that size: rows of width pixels, each row padded
// with zeros to the bitmap stride (DIBWIDTHBYTES), as the renderer reads it. Empty for a size
// or depth that makes no picture.
std::vector<BYTE> BuildColourKeyPicture(LONG width, LONG height, int bitDepth);

// A picture side the stream accepts, from the client or a format change.
constexpr LONG kMaxPictureSide = 8192;
bool IsUsablePictureSize(LONG width, LONG height);

class CMMRSrcVideoStream : public CSourceStream {
public:
    // Adds itself to the filter's pins; the size comes from the filter's OPEN_URL reply.
    CMMRSrcVideoStream(HRESULT* phr, CTaviMMRSrcFilter* pFilter, LPCWSTR pPinName);
    ~CMMRSrcVideoStream() override;

    DECLARE_IUNKNOWN
    // IMediaSeeking and IMediaPosition are the filter's objects while they exist.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // MEDIATYPE_Video with fixed-size samples of RGB32, RGB24, RGB565 or RGB555; the format
    // block is not examined.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    // 0 RGB32, 1 RGB24, 2 RGB565, 3 RGB555, each a VIDEOINFO of the picture size.
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    // One buffer of the connection's image size; E_FAIL when the allocator grants less.
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;

    // Only to the Video Renderer: E_INVALIDARG for a pin of any other filter class.
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;

    // Called by the filter's Pause: the Video Renderer's IVideoWindow and IBasicVideo.
    void FindVideoRendererWindow();
    // The picture's rectangle on the desktop; sends VIDEO_WINDOW (no wait) and returns true
    // when it changed since the last report.
    bool ReportVideoWindow();

    // Zeroes the sample, copies the frame in and stamps it m_rtNext to m_rtNext + 200 ms. A
    // sample that carries a new format makes the frame follow it (COLOR_KEY again).
    HRESULT FillBuffer(IMediaSample* pSample) override;

protected:
    HRESULT OnThreadCreate() override;
    HRESULT DoBufferProcessingLoop() override;

private:
    // With m_csFrame held: a new frame for the current format, COLOR_KEY to the client.
    void BuildColourKeyFrame();
    // The filter's server while it holds its session.
    mmr::MmrNetworkServer* Server() const { return m_ppServer->load(); }

    CTaviMMRSrcFilter* const m_pOwner;
    int32_t m_sessionId = 0;
    LONG m_lastWindow[4] = {0, 0, 0, 0};  // guarded by m_csFrame: left, top, width, height
    LONG m_width = 0;                     // guarded by m_csFrame
    LONG m_height = 0;                    // guarded by m_csFrame
    std::vector<BYTE> m_pColourKey;       // guarded by m_csFrame: one whole frame
    const std::atomic<mmr::MmrNetworkServer*>* m_ppServer;
    LONG m_frameIntervalMs = 200;  // guarded by m_csFrame
    int m_bitDepth = 0;            // guarded by m_csFrame
    CCritSec m_csFrame;
    REFERENCE_TIME m_rtNext = 0;             // guarded by m_csFrame
    IVideoWindow* m_pVideoWindow = nullptr;  // guarded by m_csFrame; referenced
    IBasicVideo* m_pBasicVideo = nullptr;    // guarded by m_csFrame; referenced
    int m_formatBitCount = 0;  // guarded by m_csFrame: depth of the last format from a sample
};

}  // namespace mmr::src
