// The host's Video Renderer stand-in (CLSID_VideoRenderer): one input pin "Input" taking
// uncompressed RGB video (RGB32, RGB24, RGB565, RGB555 with FORMAT_VideoInfo), presenting
// each sample at its time by the graph clock (at once without a clock), holding the first
// sample while paused, EC_COMPLETE at end of stream while running; IVideoWindow and
// IBasicVideo as settable, readable state (there is no window on the host), seeking passed
// upstream, and IMmrVideoRendererInfo for looking at what was shown.
#pragma once

#include <mutex>
#include <vector>

#include "platform/baseclasses/streams.h"
#include "platform/com/wstring.h"
#include "platform/host/graph/clocked_sink.h"
#include "platform/host/graph/host_interfaces.h"

namespace mmr::host {

class CVideoRenderer;

class CVideoRendererInputPin : public ClockedSinkInputPin {
public:
    CVideoRendererInputPin(CVideoRenderer* pRenderer, CCritSec* pLock, HRESULT* phr);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;

private:
    CVideoRenderer* const m_pRenderer;
};

class CVideoRenderer : public ClockedRenderer,
                       public IVideoWindow,
                       public IBasicVideo,
                       public IMmrVideoRendererInfo {
    friend class CVideoRendererInputPin;

public:
    CVideoRenderer(LPUNKNOWN pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMmrVideoRendererInfo
    STDMETHODIMP_(LONG) GetFrameCount() override;
    STDMETHODIMP GetLastFrame(std::vector<BYTE>* pFrame, AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetLastFrameTime(REFERENCE_TIME* pStart) override;
    STDMETHODIMP_(LONG) GetEndOfStreamCount() override;
    STDMETHODIMP GetFrameTimes(
        std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>>* pTimes) override;

    // IDispatch (IVideoWindow, IBasicVideo): no type information.
    DECLARE_NO_TYPEINFO_IDISPATCH

    // IVideoWindow (video_window.cpp)
    STDMETHODIMP put_Caption(BSTR strCaption) override;
    STDMETHODIMP get_Caption(BSTR* strCaption) override;
    STDMETHODIMP put_WindowStyle(LONG WindowStyle) override;
    STDMETHODIMP get_WindowStyle(LONG* WindowStyle) override;
    STDMETHODIMP put_WindowStyleEx(LONG WindowStyleEx) override;
    STDMETHODIMP get_WindowStyleEx(LONG* WindowStyleEx) override;
    STDMETHODIMP put_AutoShow(LONG AutoShow) override;
    STDMETHODIMP get_AutoShow(LONG* AutoShow) override;
    STDMETHODIMP put_WindowState(LONG WindowState) override;
    STDMETHODIMP get_WindowState(LONG* WindowState) override;
    STDMETHODIMP put_BackgroundPalette(LONG BackgroundPalette) override;
    STDMETHODIMP get_BackgroundPalette(LONG* pBackgroundPalette) override;
    STDMETHODIMP put_Visible(LONG Visible) override;
    STDMETHODIMP get_Visible(LONG* pVisible) override;
    STDMETHODIMP put_Left(LONG Left) override;
    STDMETHODIMP get_Left(LONG* pLeft) override;
    STDMETHODIMP put_Width(LONG Width) override;
    STDMETHODIMP get_Width(LONG* pWidth) override;
    STDMETHODIMP put_Top(LONG Top) override;
    STDMETHODIMP get_Top(LONG* pTop) override;
    STDMETHODIMP put_Height(LONG Height) override;
    STDMETHODIMP get_Height(LONG* pHeight) override;
    STDMETHODIMP put_Owner(OAHWND Owner) override;
    STDMETHODIMP get_Owner(OAHWND* Owner) override;
    STDMETHODIMP put_MessageDrain(OAHWND Drain) override;
    STDMETHODIMP get_MessageDrain(OAHWND* Drain) override;
    STDMETHODIMP get_BorderColor(LONG* Color) override;
    STDMETHODIMP put_BorderColor(LONG Color) override;
    STDMETHODIMP get_FullScreenMode(LONG* FullScreenMode) override;
    STDMETHODIMP put_FullScreenMode(LONG FullScreenMode) override;
    STDMETHODIMP SetWindowForeground(LONG Focus) override;
    STDMETHODIMP NotifyOwnerMessage(OAHWND hwnd, LONG uMsg, LONG_PTR wParam,
                                    LONG_PTR lParam) override;
    STDMETHODIMP SetWindowPosition(LONG Left, LONG Top, LONG Width, LONG Height) override;
    STDMETHODIMP GetWindowPosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) override;
    STDMETHODIMP GetMinIdealImageSize(LONG* pWidth, LONG* pHeight) override;
    STDMETHODIMP GetMaxIdealImageSize(LONG* pWidth, LONG* pHeight) override;
    STDMETHODIMP GetRestorePosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) override;
    STDMETHODIMP HideCursor(LONG HideCursor) override;
    STDMETHODIMP IsCursorHidden(LONG* CursorHidden) override;

    // IBasicVideo (video_window.cpp)
    STDMETHODIMP get_AvgTimePerFrame(REFTIME* pAvgTimePerFrame) override;
    STDMETHODIMP get_BitRate(LONG* pBitRate) override;
    STDMETHODIMP get_BitErrorRate(LONG* pBitErrorRate) override;
    STDMETHODIMP get_VideoWidth(LONG* pVideoWidth) override;
    STDMETHODIMP get_VideoHeight(LONG* pVideoHeight) override;
    STDMETHODIMP put_SourceLeft(LONG SourceLeft) override;
    STDMETHODIMP get_SourceLeft(LONG* pSourceLeft) override;
    STDMETHODIMP put_SourceWidth(LONG SourceWidth) override;
    STDMETHODIMP get_SourceWidth(LONG* pSourceWidth) override;
    STDMETHODIMP put_SourceTop(LONG SourceTop) override;
    STDMETHODIMP get_SourceTop(LONG* pSourceTop) override;
    STDMETHODIMP put_SourceHeight(LONG SourceHeight) override;
    STDMETHODIMP get_SourceHeight(LONG* pSourceHeight) override;
    STDMETHODIMP put_DestinationLeft(LONG DestinationLeft) override;
    STDMETHODIMP get_DestinationLeft(LONG* pDestinationLeft) override;
    STDMETHODIMP put_DestinationWidth(LONG DestinationWidth) override;
    STDMETHODIMP get_DestinationWidth(LONG* pDestinationWidth) override;
    STDMETHODIMP put_DestinationTop(LONG DestinationTop) override;
    STDMETHODIMP get_DestinationTop(LONG* pDestinationTop) override;
    STDMETHODIMP put_DestinationHeight(LONG DestinationHeight) override;
    STDMETHODIMP get_DestinationHeight(LONG* pDestinationHeight) override;
    STDMETHODIMP SetSourcePosition(LONG Left, LONG Top, LONG Width, LONG Height) override;
    STDMETHODIMP GetSourcePosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) override;
    STDMETHODIMP SetDefaultSourcePosition() override;
    STDMETHODIMP SetDestinationPosition(LONG Left, LONG Top, LONG Width, LONG Height) override;
    STDMETHODIMP GetDestinationPosition(LONG* pLeft, LONG* pTop, LONG* pWidth,
                                        LONG* pHeight) override;
    STDMETHODIMP SetDefaultDestinationPosition() override;
    STDMETHODIMP GetVideoSize(LONG* pWidth, LONG* pHeight) override;
    STDMETHODIMP GetVideoPaletteEntries(LONG StartIndex, LONG Entries, LONG* pRetrieved,
                                        LONG* pPalette) override;
    STDMETHODIMP GetCurrentImage(LONG* pBufferSize, LONG* pDIBImage) override;
    STDMETHODIMP IsUsingDefaultSource() override;
    STDMETHODIMP IsUsingDefaultDestination() override;

private:
    // The window shows on the first pause when AutoShow is on.
    void OnPause(FILTER_STATE from) override;
    // Streaming thread: presents the sample at its time (see the class comment).
    HRESULT Render(IMediaSample* pSample, const AM_MEDIA_TYPE* newType);
    void PresentLocked(IMediaSample* pSample);
    // The connection's video size, for the window defaults (video_window.cpp).
    void OnConnected(const CMediaType& mt);
    bool VideoSize(LONG* width, LONG* height);
    // Calls read with the connection's format under the filter lock; VFW_E_NOT_CONNECTED
    // while the pin is not connected.
    template <typename Read>
    HRESULT ReadVideoInfo(Read read);

    // What was shown; guarded by the sink's mutex.
    std::mutex& m_renderMutex = m_sink.Mutex();  // the same lock, by the name video_window.cpp uses
    LONG m_frameCount = 0;                       // guarded by m_renderMutex
    std::vector<BYTE> m_lastFrame;               // guarded by m_renderMutex
    CMediaType m_frameType;                      // guarded by m_renderMutex
    bool m_lastHasTime = false;                  // guarded by m_renderMutex
    REFERENCE_TIME m_lastStart = 0;              // guarded by m_renderMutex
    std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>>
        m_frameTimes;  // guarded by m_renderMutex

    // Window and video rectangles (video_window.cpp); read by other filters' threads.
    struct WindowState {
        MmrWString caption;
        LONG style = 0, styleEx = 0;
        LONG autoShow = OATRUE, windowState = 1 /* SW_SHOWNORMAL */, backgroundPalette = OAFALSE;
        LONG visible = OAFALSE;
        LONG left = 0, top = 0, width = 320, height = 240;
        bool sizeSetByApp = false;
        OAHWND owner = 0, drain = 0;
        LONG borderColor = 0, fullScreen = OAFALSE, cursorHidden = OAFALSE;
        bool defaultSource = true, defaultDest = true;
        RECT source{0, 0, 0, 0};  // left, top, width, height in right/bottom
        RECT dest{0, 0, 0, 0};
    };
    std::mutex m_windowMutex;
    WindowState m_window;  // guarded by m_windowMutex
};

// Creation function for the host COM run time.
HRESULT CreateVideoRenderer(IUnknown* outer, REFIID riid, void** ppv);

}  // namespace mmr::host
