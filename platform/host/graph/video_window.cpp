// The Video Renderer stand-in's window and video rectangles: IVideoWindow and IBasicVideo
// as state that is set and read back. The window follows the video's size when it connects
// unless the application has sized it; the source rectangle defaults to the whole video and
// the destination to the whole window.
#include <algorithm>
#include <cstring>

#include "platform/com/bstr.h"
#include "platform/host/graph/video_renderer.h"

namespace mmr::host {
namespace {

// Supplies the rest of a getter's body, including the return, so it must come last and needs a
// parameter called out. The null check comes before the lock, and the value is copied while the
// lock is held.
#define MMR_GET(field)                               \
    CheckPointer(out, E_POINTER);                    \
    std::lock_guard<std::mutex> lock(m_windowMutex); \
    *out = m_window.field;                           \
    return S_OK

// The setter's counterpart, which needs a parameter called value. It stores whatever it is given,
// so a range check has to stand before it.
#define MMR_PUT(field)                               \
    std::lock_guard<std::mutex> lock(m_windowMutex); \
    m_window.field = value;                          \
    return S_OK

// OATRUE is -1, so a plain C++ true, which arrives as 1, is refused.
bool IsBool(LONG v) {
    return v == OATRUE || v == OAFALSE;
}

// Hands out a rectangle kept as left, top, width, height (in right and bottom).
HRESULT ReadRect(std::mutex& lock, const RECT& r, LONG* pLeft, LONG* pTop, LONG* pWidth,
                 LONG* pHeight) {
    // All four pointers are checked before one is written, so a failed call changes nothing. r is
    // a reference into m_window, so callers can pass it without the lock: its fields are read only
    // after the lock below. A stored {10, 20, 100, 50} gives a width of 100, not 90.
    if (pLeft == nullptr || pTop == nullptr || pWidth == nullptr || pHeight == nullptr)
        return E_POINTER;
    std::lock_guard<std::mutex> hold(lock);
    *pLeft = r.left;
    *pTop = r.top;
    *pWidth = r.right;
    *pHeight = r.bottom;
    return S_OK;
}

}  // namespace

void CVideoRenderer::OnConnected(const CMediaType& mt) {
    const BITMAPINFOHEADER* bmi = HEADER(mt.Format());
    // A negative biHeight marks a top-down picture, so -240 still means 240 rows.
    const LONG w = bmi->biWidth, h = std::abs(bmi->biHeight);
    std::lock_guard<std::mutex> lock(m_windowMutex);
    // The window size is settled first because the default destination below copies it. With a
    // window the application sized to 640x480 and a 320x240 video, the window stays as it is, the
    // source becomes 0, 0, 320, 240 and the destination 0, 0, 640, 480.
    if (!m_window.sizeSetByApp) {
        m_window.width = w;
        m_window.height = h;
    }
    if (m_window.defaultSource)
        m_window.source = {0, 0, w, h};
    if (m_window.defaultDest)
        m_window.dest = {0, 0, m_window.width, m_window.height};
}

template <typename Read>
HRESULT CVideoRenderer::ReadVideoInfo(Read read) {
    // The filter lock is held while read runs, so the connection cannot change under it. The
    // format pointer is for use inside read only and must not be kept.
    CAutoLock hold(&m_csFilter);
    if (!m_pInput->IsConnected())
        return VFW_E_NOT_CONNECTED;
    // The cast holds because the pin's CheckMediaType accepts nothing but FORMAT_VideoInfo with a
    // full header.
    read(reinterpret_cast<const VIDEOINFOHEADER*>(m_pInput->CurrentMediaType().Format()));
    return S_OK;
}

// Takes the filter lock and gives it up before returning. Callers in need of m_windowMutex as well
// take it only afterwards, so this lock is never waited for with the window mutex held. When the
// pin is not connected, the outputs are left untouched.
bool CVideoRenderer::VideoSize(LONG* width, LONG* height) {
    CAutoLock hold(&m_csFilter);
    if (!m_pInput->IsConnected())
        return false;
    const BITMAPINFOHEADER* bmi = HEADER(m_pInput->CurrentMediaType().Format());
    *width = bmi->biWidth;
    *height = std::abs(bmi->biHeight);
    return true;
}

// --- IVideoWindow ------------------------------------------------------------------------

STDMETHODIMP CVideoRenderer::put_Caption(BSTR strCaption) {
    std::lock_guard<std::mutex> lock(m_windowMutex);
    // The length comes from the BSTR itself, so embedded NULs survive. A null BSTR is a valid
    // empty string and clears the caption.
    m_window.caption =
        strCaption != nullptr ? MmrWString(strCaption, SysStringLen(strCaption)) : MmrWString();
    return S_OK;
}
// The caller gets a string of its own, to be released with SysFreeString. An empty caption still
// gives an allocated empty string, so null can only mean that memory ran out.
STDMETHODIMP CVideoRenderer::get_Caption(BSTR* strCaption) {
    CheckPointer(strCaption, E_POINTER);
    std::lock_guard<std::mutex> lock(m_windowMutex);
    *strCaption =
        SysAllocStringLen(m_window.caption.data(), static_cast<UINT>(m_window.caption.size()));
    return *strCaption == nullptr ? E_OUTOFMEMORY : S_OK;
}
STDMETHODIMP CVideoRenderer::put_WindowStyle(LONG value) {
    MMR_PUT(style);
}
STDMETHODIMP CVideoRenderer::get_WindowStyle(LONG* out) {
    MMR_GET(style);
}
STDMETHODIMP CVideoRenderer::put_WindowStyleEx(LONG value) {
    MMR_PUT(styleEx);
}
STDMETHODIMP CVideoRenderer::get_WindowStyleEx(LONG* out) {
    MMR_GET(styleEx);
}
// Has no effect on a window at once: the flag is looked at in OnPause, when the filter leaves the
// stopped state.
STDMETHODIMP CVideoRenderer::put_AutoShow(LONG value) {
    if (!IsBool(value))
        return E_INVALIDARG;
    MMR_PUT(autoShow);
}
STDMETHODIMP CVideoRenderer::get_AutoShow(LONG* out) {
    MMR_GET(autoShow);
}
// Stored without a check and without touching the visible flag, so the two can be set
// independently.
STDMETHODIMP CVideoRenderer::put_WindowState(LONG value) {
    MMR_PUT(windowState);
}
STDMETHODIMP CVideoRenderer::get_WindowState(LONG* out) {
    MMR_GET(windowState);
}
STDMETHODIMP CVideoRenderer::put_BackgroundPalette(LONG value) {
    if (!IsBool(value))
        return E_INVALIDARG;
    MMR_PUT(backgroundPalette);
}
STDMETHODIMP CVideoRenderer::get_BackgroundPalette(LONG* out) {
    MMR_GET(backgroundPalette);
}
STDMETHODIMP CVideoRenderer::put_Visible(LONG value) {
    if (!IsBool(value))
        return E_INVALIDARG;
    MMR_PUT(visible);
}
STDMETHODIMP CVideoRenderer::get_Visible(LONG* out) {
    MMR_GET(visible);
}
// Writes the position directly instead of going through SetWindowPosition. Moving the window
// therefore does not count as sizing it, and its size still follows the video at the next
// connection.
STDMETHODIMP CVideoRenderer::put_Left(LONG value) {
    MMR_PUT(left);
}
STDMETHODIMP CVideoRenderer::get_Left(LONG* out) {
    MMR_GET(left);
}
STDMETHODIMP CVideoRenderer::put_Top(LONG value) {
    MMR_PUT(top);
}
STDMETHODIMP CVideoRenderer::get_Top(LONG* out) {
    MMR_GET(top);
}
// Goes through SetWindowPosition so that the size check, the sizeSetByApp mark and the default
// destination are all handled there. On a 320x240 window, setting 640 gives 640x240 and, by
// default, a destination of 0, 0, 640, 240.
STDMETHODIMP CVideoRenderer::put_Width(LONG Width) {
    LONG l = 0, t = 0, w = 0, h = 0;
    GetWindowPosition(&l, &t, &w, &h);
    return SetWindowPosition(l, t, Width, h);
}
STDMETHODIMP CVideoRenderer::get_Width(LONG* out) {
    MMR_GET(width);
}
// The sizeSetByApp mark covers both dimensions, so setting the height alone also stops a later
// connection from changing the width.
STDMETHODIMP CVideoRenderer::put_Height(LONG Height) {
    LONG l = 0, t = 0, w = 0, h = 0;
    GetWindowPosition(&l, &t, &w, &h);
    return SetWindowPosition(l, t, w, Height);
}
STDMETHODIMP CVideoRenderer::get_Height(LONG* out) {
    MMR_GET(height);
}
STDMETHODIMP CVideoRenderer::put_Owner(OAHWND value) {
    MMR_PUT(owner);
}
STDMETHODIMP CVideoRenderer::get_Owner(OAHWND* out) {
    MMR_GET(owner);
}
STDMETHODIMP CVideoRenderer::put_MessageDrain(OAHWND value) {
    MMR_PUT(drain);
}
STDMETHODIMP CVideoRenderer::get_MessageDrain(OAHWND* out) {
    MMR_GET(drain);
}
STDMETHODIMP CVideoRenderer::get_BorderColor(LONG* out) {
    MMR_GET(borderColor);
}
STDMETHODIMP CVideoRenderer::put_BorderColor(LONG value) {
    MMR_PUT(borderColor);
}
STDMETHODIMP CVideoRenderer::get_FullScreenMode(LONG* out) {
    MMR_GET(fullScreen);
}
STDMETHODIMP CVideoRenderer::put_FullScreenMode(LONG value) {
    if (!IsBool(value))
        return E_INVALIDARG;
    MMR_PUT(fullScreen);
}
// Only the argument is checked; no state records the request.
STDMETHODIMP CVideoRenderer::SetWindowForeground(LONG Focus) {
    return IsBool(Focus) ? S_OK : E_INVALIDARG;
}
STDMETHODIMP CVideoRenderer::NotifyOwnerMessage(OAHWND, LONG, LONG_PTR, LONG_PTR) {
    return S_OK;
}
STDMETHODIMP CVideoRenderer::SetWindowPosition(LONG Left, LONG Top, LONG Width, LONG Height) {
    // Only the size is restricted. Left and Top may be negative, as for a window partly off the
    // screen.
    if (Width <= 0 || Height <= 0)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_windowMutex);
    m_window.left = Left;
    m_window.top = Top;
    m_window.width = Width;
    m_window.height = Height;
    // From now on OnConnected leaves the window size alone; no call here clears the mark again.
    m_window.sizeSetByApp = true;
    // A default destination means the whole window, so it has to follow each change of size. One
    // set by the application stays as it was.
    if (m_window.defaultDest)
        m_window.dest = {0, 0, Width, Height};
    return S_OK;
}
STDMETHODIMP CVideoRenderer::GetWindowPosition(LONG* pLeft, LONG* pTop, LONG* pWidth,
                                               LONG* pHeight) {
    if (pLeft == nullptr || pTop == nullptr || pWidth == nullptr || pHeight == nullptr)
        return E_POINTER;
    std::lock_guard<std::mutex> lock(m_windowMutex);
    *pLeft = m_window.left;
    *pTop = m_window.top;
    *pWidth = m_window.width;
    *pHeight = m_window.height;
    return S_OK;
}
// The smallest and the largest ideal size are both the video's own size, so both calls fail with
// VFW_E_NOT_CONNECTED without a connection.
STDMETHODIMP CVideoRenderer::GetMinIdealImageSize(LONG* pWidth, LONG* pHeight) {
    return GetVideoSize(pWidth, pHeight);
}
STDMETHODIMP CVideoRenderer::GetMaxIdealImageSize(LONG* pWidth, LONG* pHeight) {
    return GetVideoSize(pWidth, pHeight);
}
// No separate restored position is kept, so this is the current one even if a different window
// state has been stored.
STDMETHODIMP CVideoRenderer::GetRestorePosition(LONG* pLeft, LONG* pTop, LONG* pWidth,
                                                LONG* pHeight) {
    return GetWindowPosition(pLeft, pTop, pWidth, pHeight);
}
STDMETHODIMP CVideoRenderer::HideCursor(LONG value) {
    if (!IsBool(value))
        return E_INVALIDARG;
    MMR_PUT(cursorHidden);
}
STDMETHODIMP CVideoRenderer::IsCursorHidden(LONG* out) {
    MMR_GET(cursorHidden);
}

// --- IBasicVideo -------------------------------------------------------------------------

STDMETHODIMP CVideoRenderer::get_AvgTimePerFrame(REFTIME* pAvgTimePerFrame) {
    CheckPointer(pAvgTimePerFrame, E_POINTER);
    // The format counts in 100-ns units and REFTIME in seconds, so 400000 reads back as 0.04.
    return ReadVideoInfo([&](const VIDEOINFOHEADER* vih) {
        *pAvgTimePerFrame = mmr::kit::UnitsToRefTime(vih->AvgTimePerFrame);
    });
}
STDMETHODIMP CVideoRenderer::get_BitRate(LONG* pBitRate) {
    CheckPointer(pBitRate, E_POINTER);
    return ReadVideoInfo(
        [&](const VIDEOINFOHEADER* vih) { *pBitRate = static_cast<LONG>(vih->dwBitRate); });
}
STDMETHODIMP CVideoRenderer::get_BitErrorRate(LONG* pBitErrorRate) {
    CheckPointer(pBitErrorRate, E_POINTER);
    return ReadVideoInfo([&](const VIDEOINFOHEADER* vih) {
        *pBitErrorRate = static_cast<LONG>(vih->dwBitErrorRate);
    });
}
STDMETHODIMP CVideoRenderer::get_VideoWidth(LONG* pVideoWidth) {
    CheckPointer(pVideoWidth, E_POINTER);
    // VideoSize writes both dimensions, so the one not asked for needs somewhere to go.
    LONG h = 0;
    return VideoSize(pVideoWidth, &h) ? S_OK : VFW_E_NOT_CONNECTED;
}
STDMETHODIMP CVideoRenderer::get_VideoHeight(LONG* pVideoHeight) {
    CheckPointer(pVideoHeight, E_POINTER);
    LONG w = 0;
    return VideoSize(&w, pVideoHeight) ? S_OK : VFW_E_NOT_CONNECTED;
}
STDMETHODIMP CVideoRenderer::GetVideoSize(LONG* pWidth, LONG* pHeight) {
    if (pWidth == nullptr || pHeight == nullptr)
        return E_POINTER;
    return VideoSize(pWidth, pHeight) ? S_OK : VFW_E_NOT_CONNECTED;
}

STDMETHODIMP CVideoRenderer::SetSourcePosition(LONG Left, LONG Top, LONG Width, LONG Height) {
    LONG vw = 0, vh = 0;
    // The limits depend on the video, so a source rectangle can be set only while connected. This
    // also comes before the window mutex is taken, to keep the two locks apart.
    if (!VideoSize(&vw, &vh))
        return VFW_E_NOT_CONNECTED;
    // Subtracting from the video size avoids the overflow that Left + Width could cause with large
    // values. In a 320-wide video, Left 100 with Width 220 passes, as 100 is not above 320 - 220,
    // while Width 221 fails.
    if (Left < 0 || Top < 0 || Width <= 0 || Height <= 0 || Left > vw - Width || Top > vh - Height)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_windowMutex);
    m_window.source = {Left, Top, Width, Height};
    // Even a rectangle equal to the whole video ends the default, so it will not follow the size
    // of the next connection.
    m_window.defaultSource = false;
    return S_OK;
}
STDMETHODIMP CVideoRenderer::GetSourcePosition(LONG* pLeft, LONG* pTop, LONG* pWidth,
                                               LONG* pHeight) {
    return ReadRect(m_windowMutex, m_window.source, pLeft, pTop, pWidth, pHeight);
}
// Also works without a connection: the rectangle is then all zeros until OnConnected fills in the
// video's size.
STDMETHODIMP CVideoRenderer::SetDefaultSourcePosition() {
    LONG vw = 0, vh = 0;
    bool connected = VideoSize(&vw, &vh);
    std::lock_guard<std::mutex> lock(m_windowMutex);
    m_window.defaultSource = true;
    m_window.source = connected ? RECT{0, 0, vw, vh} : RECT{0, 0, 0, 0};
    return S_OK;
}
// Needs no connection and is not held to the window's bounds, so the destination may reach outside
// the window.
STDMETHODIMP CVideoRenderer::SetDestinationPosition(LONG Left, LONG Top, LONG Width, LONG Height) {
    if (Width <= 0 || Height <= 0)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_windowMutex);
    m_window.dest = {Left, Top, Width, Height};
    m_window.defaultDest = false;
    return S_OK;
}
STDMETHODIMP CVideoRenderer::GetDestinationPosition(LONG* pLeft, LONG* pTop, LONG* pWidth,
                                                    LONG* pHeight) {
    return ReadRect(m_windowMutex, m_window.dest, pLeft, pTop, pWidth, pHeight);
}
STDMETHODIMP CVideoRenderer::SetDefaultDestinationPosition() {
    std::lock_guard<std::mutex> lock(m_windowMutex);
    m_window.defaultDest = true;
    // Copies the window's present size. While the flag is set, SetWindowPosition and OnConnected
    // refresh the copy.
    m_window.dest = {0, 0, m_window.width, m_window.height};
    return S_OK;
}

// Single edges of the rectangles, through the whole-rectangle calls so the checks hold.
#define MMR_EDGE(name, getter, setter, field)             \
    STDMETHODIMP CVideoRenderer::put_##name(LONG value) { \
        LONG r[4];                                        \
        getter(&r[0], &r[1], &r[2], &r[3]);               \
        r[field] = value;                                 \
        return setter(r[0], r[1], r[2], r[3]);            \
    }                                                     \
    STDMETHODIMP CVideoRenderer::get_##name(LONG* out) {  \
        CheckPointer(out, E_POINTER);                     \
        LONG r[4];                                        \
        getter(&r[0], &r[1], &r[2], &r[3]);               \
        *out = r[field];                                  \
        return S_OK;                                      \
    }
// The last argument picks the value: 0 left, 1 top, 2 width, 3 height. Each put is checked against
// the other three as they stand, so order matters. With the whole of a 320-wide video selected, a
// SourceLeft of 100 is refused because 100 is above 320 - 320; setting SourceWidth to 220 first
// makes it valid.
MMR_EDGE(SourceLeft, GetSourcePosition, SetSourcePosition, 0)
MMR_EDGE(SourceTop, GetSourcePosition, SetSourcePosition, 1)
MMR_EDGE(SourceWidth, GetSourcePosition, SetSourcePosition, 2)
MMR_EDGE(SourceHeight, GetSourcePosition, SetSourcePosition, 3)
MMR_EDGE(DestinationLeft, GetDestinationPosition, SetDestinationPosition, 0)
MMR_EDGE(DestinationTop, GetDestinationPosition, SetDestinationPosition, 1)
MMR_EDGE(DestinationWidth, GetDestinationPosition, SetDestinationPosition, 2)
MMR_EDGE(DestinationHeight, GetDestinationPosition, SetDestinationPosition, 3)
#undef MMR_EDGE

STDMETHODIMP CVideoRenderer::GetVideoPaletteEntries(LONG, LONG, LONG* pRetrieved, LONG*) {
    CheckPointer(pRetrieved, E_POINTER);
    *pRetrieved = 0;
    return VFW_E_NO_PALETTE_AVAILABLE;  // true-colour formats only
}

STDMETHODIMP CVideoRenderer::GetCurrentImage(LONG* pBufferSize, LONG* pDIBImage) {
    CheckPointer(pBufferSize, E_POINTER);
    std::lock_guard<std::mutex> lock(m_renderMutex);
    // Uses the type recorded by Render, not the connection's, because a sample may have changed
    // the format along the way.
    if (!m_frameType.IsValid() || m_frameType.Format() == nullptr || m_lastFrame.empty())
        return E_UNEXPECTED;  // nothing shown yet
    const BITMAPINFOHEADER* bmi = HEADER(m_frameType.Format());
    // The image is the bitmap header followed directly by the pixels: a 320x240 RGB32 frame needs
    // 40 + 307200 = 307240 bytes.
    const size_t needed = sizeof(BITMAPINFOHEADER) + m_lastFrame.size();
    // The size is reported in a LONG, so a larger one could not be expressed.
    if (needed > static_cast<size_t>(INT32_MAX))
        return E_OUTOFMEMORY;
    // A null image pointer asks for the size only, so a caller can allocate the buffer and call
    // again.
    if (pDIBImage == nullptr) {
        *pBufferSize = static_cast<LONG>(needed);
        return S_OK;
    }
    // The sign is tested first because a negative size cast to size_t would look like a huge
    // buffer.
    if (*pBufferSize < 0 || static_cast<size_t>(*pBufferSize) < needed)
        return E_OUTOFMEMORY;
    auto* out = reinterpret_cast<BYTE*>(pDIBImage);
    std::memcpy(out, bmi, sizeof(BITMAPINFOHEADER));
    std::memcpy(out + sizeof(BITMAPINFOHEADER), m_lastFrame.data(), m_lastFrame.size());
    return S_OK;
}

STDMETHODIMP CVideoRenderer::IsUsingDefaultSource() {
    std::lock_guard<std::mutex> lock(m_windowMutex);
    // S_FALSE is a success code too, so callers must compare with S_OK; SUCCEEDED would be true
    // either way.
    return m_window.defaultSource ? S_OK : S_FALSE;
}
STDMETHODIMP CVideoRenderer::IsUsingDefaultDestination() {
    std::lock_guard<std::mutex> lock(m_windowMutex);
    return m_window.defaultDest ? S_OK : S_FALSE;
}

#undef MMR_GET
#undef MMR_PUT

}  // namespace mmr::host
