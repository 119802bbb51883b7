/*
 * Supplies the Video Renderer with frames of one solid key colour, while the client is told that
 * colour and where the picture lies on the desktop. OnThreadCreate builds the frame, then
 * DoBufferProcessingLoop repeats until a command arrives: report the window, take a buffer, fill
 * it, deliver it. The window report does nothing until FindVideoRendererWindow has found the
 * renderer's interfaces. Picture size, frame, stamps and window state are shared between threads
 * under m_csFrame; the connection's media type is set under the filter's state lock.
 */
#include "srcfilter/src_video_stream.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/dshow/video_macros.h"
#include "platform/os/trace.h"
#include "srcfilter/src_filter.h"

namespace mmr::src {
namespace {

constexpr LONG kDefaultFrameIntervalMs = 200;
// Must agree with the patterns in ColourKeyPixel: 16 is the byte 0x10 at 24 and 32 bits, and 16 >>
// 3 = 2 at five bits of blue.
constexpr int32_t kKeyRed = 0, kKeyGreen = 0, kKeyBlue = 16;

// The sender of a command that ignores its answer.
void SendIgnoringAnswer(mmr::MmrNetworkServer* server, int32_t sessionId, int32_t commandId,
                        const int32_t* values, size_t count, uint32_t timeoutMs) {
    // Server() may yield null, since the filter's pointer starts out null; the command is then
    // dropped.
    if (server == nullptr)
        return;
    // Room for four 32-bit values, which is what VIDEO_WINDOW sends; a caller with more would need
    // a larger array.
    uint8_t payload[16] = {};
    for (size_t i = 0; i < count; ++i)
        mmr::MmrPutLe32(payload + 4 * i, static_cast<uint32_t>(values[i]));
    // Only the bytes filled in are sent: three key values make 12 bytes, a rectangle 16.
    const mmr::MmrCommand command(commandId, sessionId,
                                  std::span<const uint8_t>(payload, 4 * count));
    mmr::MmrResult result;
    server->SendCmd(&command, &result, timeoutMs);
    result.ReleasePayload();
}

// The bitmap header of a media type's format block, for FORMAT_VideoInfo and
// FORMAT_VideoInfo2; nullptr when the block is missing or too short.
const BITMAPINFOHEADER* BitmapHeaderOf(const AM_MEDIA_TYPE& mt) {
    if (mt.pbFormat == nullptr)
        return nullptr;
    // The size is checked before the cast because the bitmap header lies inside the larger
    // structure; a short block would be read past its end.
    if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
        return &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
    if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
        return &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
    return nullptr;
}

}  // namespace

// Blue comes first in memory, so 0x10 leads. The length of the result also serves
// BuildColourKeyPicture as the bytes per pixel.
std::vector<BYTE> ColourKeyPixel(int bitDepth) {
    switch (bitDepth) {
        case 32:
            return {0x10, 0x00, 0x00, 0x00};
        case 24:
            return {0x10, 0x00, 0x00};
        case 16:
            return {0x02, 0x00};  // blue 2 of 31, in both 565 and 555
        default:
            return {};
    }
}

// The limit also keeps the size arithmetic small: 8192 x 8192 at 4 bytes is 268,435,456 bytes,
// which still fits a LONG.
bool IsUsablePictureSize(LONG width, LONG height) {
    return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide;
}

std::vector<BYTE> BuildColourKeyPicture(LONG width, LONG height, int bitDepth) {
    const std::vector<BYTE> pixel = ColourKeyPixel(bitDepth);
    if (!IsUsablePictureSize(width, height) || pixel.empty())
        return {};
    // WIDTHBYTES takes bits and rounds up to whole 32-bit units: 5 pixels of 24 bits are 120 bits,
    // so 16 bytes, of which 15 hold pixels and the last stays zero.
    const size_t stride = WIDTHBYTES(static_cast<DWORD>(width) * static_cast<DWORD>(bitDepth));
    std::vector<BYTE> row(stride, 0);
    for (LONG x = 0; x < width; ++x)
        std::memcpy(row.data() + static_cast<size_t>(x) * pixel.size(), pixel.data(), pixel.size());
    // All rows are equal, so one is built pixel by pixel and then copied down the picture.
    std::vector<BYTE> picture(stride * static_cast<size_t>(height));
    for (LONG y = 0; y < height; ++y)
        std::memcpy(picture.data() + stride * static_cast<size_t>(y), row.data(), stride);
    return picture;
}

// The size and session number are copied once, so the filter must have both before it makes the
// pin. The server is kept as the address of the filter's atomic pointer instead, so a later change
// there is seen at the next send.
CMMRSrcVideoStream::CMMRSrcVideoStream(HRESULT* phr, CTaviMMRSrcFilter* pFilter, LPCWSTR pPinName)
    : CSourceStream(nullptr, phr, pFilter, pPinName),
      m_pOwner(pFilter),
      m_ppServer(&pFilter->m_pServer) {
    CAutoLock lock(&m_csFrame);
    m_width = pFilter->m_urlReply.videoWidth;
    m_height = pFilter->m_urlReply.videoHeight;
    m_sessionId = pFilter->m_sessionId;
}

// Gives back the references FindVideoRendererWindow stored; they are set as a pair or not at all.
CMMRSrcVideoStream::~CMMRSrcVideoStream() {
    if (m_pVideoWindow != nullptr)
        m_pVideoWindow->Release();
    if (m_pBasicVideo != nullptr)
        m_pBasicVideo->Release();
}

STDMETHODIMP CMMRSrcVideoStream::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IMediaSeeking) {
        // Load can publish this object while another thread is asking, hence the atomic read.
        // Until it is there, the base class answers the query.
        if (CMMRSourceSeeking* seeking = m_pOwner->m_pSeeking.load(std::memory_order_acquire))
            return seeking->NonDelegatingQueryInterface(riid, ppv);
    }
    if (riid == IID_IMediaPosition) {
        if (CMMRSourcePosition* position = m_pOwner->m_pPosition.load(std::memory_order_acquire))
            return position->NonDelegatingQueryInterface(riid, ppv);
    }
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CMMRSrcVideoStream::CheckMediaType(const CMediaType* pmt) {
    CheckPointer(pmt, E_POINTER);
    if (*pmt->Type() != MEDIATYPE_Video || !pmt->IsFixedSize())
        return E_INVALIDARG;
    // As only the subtype is compared, a type without a usable bitmap header can pass;
    // DecideBufferSize and BuildColourKeyFrame therefore test for the header themselves.
    const GUID& sub = *pmt->Subtype();
    if (sub == MEDIASUBTYPE_RGB32 || sub == MEDIASUBTYPE_RGB24 || sub == MEDIASUBTYPE_RGB565 ||
        sub == MEDIASUBTYPE_RGB555)
        return S_OK;
    return E_INVALIDARG;
}

HRESULT CMMRSrcVideoStream::SetMediaType(const CMediaType* pmt) {
    // DecideBufferSize reads m_mt under this same lock.
    CAutoLock lock(m_pFilter->pStateLock());
    return CSourceStream::SetMediaType(pmt);
}

HRESULT CMMRSrcVideoStream::GetMediaType(int iPosition, CMediaType* pmt) {
    CheckPointer(pmt, E_POINTER);
    if (iPosition < 0)
        return E_INVALIDARG;
    // This is a success code, so a caller that lists the formats has to compare with S_OK rather
    // than use SUCCEEDED.
    if (iPosition > 3)
        return VFW_S_NO_MORE_ITEMS;
    LONG width = 0, height = 0;
    {
        // FillBuffer may change the size on the streaming thread, so width and height are copied
        // together.
        CAutoLock lock(&m_csFrame);
        width = m_width;
        height = m_height;
    }
    // VIDEOINFO has room after the header for the colour masks that the 16-bit formats need.
    auto* vi = reinterpret_cast<VIDEOINFO*>(pmt->AllocFormatBuffer(sizeof(VIDEOINFO)));
    if (vi == nullptr)
        return E_OUTOFMEMORY;
    std::memset(vi, 0, sizeof(VIDEOINFO));
    BITMAPINFOHEADER& bmi = vi->bmiHeader;
    bmi.biSize = sizeof(BITMAPINFOHEADER);
    bmi.biWidth = width;
    bmi.biHeight = height;
    bmi.biPlanes = 1;
    switch (iPosition) {
        case 0:
            bmi.biBitCount = 32;
            bmi.biCompression = BI_RGB;
            break;
        case 1:
            bmi.biBitCount = 24;
            bmi.biCompression = BI_RGB;
            break;
        case 2:
            // Both 16-bit formats have the same depth and compression; only the masks let
            // GetBitmapSubtype tell 565 from 555.
            bmi.biBitCount = 16;
            bmi.biCompression = BI_BITFIELDS;
            vi->dwBitMasks[iRED] = 0xF800;
            vi->dwBitMasks[iGREEN] = 0x07E0;
            vi->dwBitMasks[iBLUE] = 0x001F;
            break;
        default:
            bmi.biBitCount = 16;
            bmi.biCompression = BI_BITFIELDS;
            vi->dwBitMasks[iRED] = 0x7C00;
            vi->dwBitMasks[iGREEN] = 0x03E0;
            vi->dwBitMasks[iBLUE] = 0x001F;
            break;
    }
    // Needs the size and depth set above. For 640 x 480 at 32 bits it gives 1,228,800 bytes, the
    // figure DecideBufferSize later asks of the allocator.
    bmi.biSizeImage = GetBitmapSize(&bmi);
    bmi.biClrImportant = 0;
    pmt->SetType(&MEDIATYPE_Video);
    pmt->SetFormatType(&FORMAT_VideoInfo);
    pmt->SetTemporalCompression(FALSE);
    const GUID subtype = GetBitmapSubtype(&bmi);
    pmt->SetSubtype(&subtype);
    pmt->SetSampleSize(bmi.biSizeImage);
    return S_OK;
}

HRESULT CMMRSrcVideoStream::DecideBufferSize(IMemAllocator* pAlloc,
                                             ALLOCATOR_PROPERTIES* pRequest) {
    CheckPointer(pAlloc, E_POINTER);
    CheckPointer(pRequest, E_POINTER);
    CAutoLock lock(m_pFilter->pStateLock());
    const BITMAPINFOHEADER* bmi = BitmapHeaderOf(m_mt);
    if (bmi == nullptr)
        return E_FAIL;
    // With a single buffer, the next frame cannot be filled until the renderer has let go of the
    // last one.
    pRequest->cBuffers = 1;
    pRequest->cbBuffer = static_cast<LONG>(bmi->biSizeImage);
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
    if (FAILED(hr))
        return hr;
    // An allocator may succeed and still grant less than was asked, so the granted size is checked
    // as well.
    if (actual.cbBuffer < pRequest->cbBuffer)
        return E_FAIL;
    return S_OK;
}

STDMETHODIMP CMMRSrcVideoStream::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
    PIN_INFO info{};
    // Without a filter to identify, the base class decides the outcome.
    if (pReceivePin == nullptr || FAILED(pReceivePin->QueryPinInfo(&info)) ||
        info.pFilter == nullptr)
        return CBasePin::Connect(pReceivePin, pmt);
    CLSID clsid{};
    const HRESULT hr = info.pFilter->GetClassID(&clsid);
    // QueryPinInfo hands out a reference to the filter, which must be released on both the
    // accepting and the refusing path.
    info.pFilter->Release();
    if (FAILED(hr) || clsid != CLSID_VideoRenderer)
        return E_INVALIDARG;
    return CBasePin::Connect(pReceivePin, pmt);
}

STDMETHODIMP CMMRSrcVideoStream::BeginFlush() {
    MmrTrace("BeginFlush\n");
    return CSourceStream::BeginFlush();
}

// Quality messages are accepted and ignored, so a late renderer does not change the frame
// interval.
STDMETHODIMP CMMRSrcVideoStream::Notify(IBaseFilter*, Quality) {
    return S_OK;
}

void CMMRSrcVideoStream::BuildColourKeyFrame() {
    // Cleared first, so that a missing header leaves no stale frame; FillBuffer then delivers
    // zeros.
    m_pColourKey.clear();
    const BITMAPINFOHEADER* connection = BitmapHeaderOf(m_mt);
    if (connection == nullptr)
        return;
    const int32_t key[3] = {kKeyRed, kKeyGreen, kKeyBlue};
    SendIgnoringAnswer(Server(), m_sessionId, mmr::COLOR_KEY, key, 3, mmr::kMmrCommandWait);
    // m_mt still describes the connection, so a depth that came with a sample takes precedence; 0
    // means no sample has brought one yet.
    m_bitDepth = m_formatBitCount != 0 ? m_formatBitCount : connection->biBitCount;
    m_pColourKey = BuildColourKeyPicture(m_width, m_height, m_bitDepth);
}

// Runs on the new worker thread before its first frame, so each thread starts its stamps at 0 with
// a frame already built.
HRESULT CMMRSrcVideoStream::OnThreadCreate() {
    CAutoLock lock(&m_csFrame);
    m_rtNext = 0;
    BuildColourKeyFrame();
    m_frameIntervalMs = kDefaultFrameIntervalMs;
    return S_OK;
}

HRESULT CMMRSrcVideoStream::FillBuffer(IMediaSample* pSample) {
    CheckPointer(pSample, E_POINTER);
    CAutoLock lock(&m_csFrame);
    AM_MEDIA_TYPE* changed = nullptr;
    if (pSample->GetMediaType(&changed) == S_OK && changed != nullptr) {
        // The renderer asks for another format: the frame follows it. A header that makes no
        // picture keeps the frame as it was.
        const BITMAPINFOHEADER* bmi = BitmapHeaderOf(*changed);
        if (bmi != nullptr) {
            // A negative height marks a top-down bitmap. With every row alike the direction makes
            // no difference, so -480 is treated as 480.
            const LONG height = bmi->biHeight < 0 ? -bmi->biHeight : bmi->biHeight;
            if (IsUsablePictureSize(bmi->biWidth, height)) {
                m_width = bmi->biWidth;
                m_height = height;
                m_formatBitCount = bmi->biBitCount;
                BuildColourKeyFrame();
            }
        }
        // GetMediaType hands over a copy, which is freed here even when its header was unusable.
        DeleteMediaType(changed);
    }
    BYTE* data = nullptr;
    if (FAILED(pSample->GetPointer(&data)) || data == nullptr)
        return E_POINTER;
    const LONG size = pSample->GetSize();
    // Clears the whole buffer first, so that bytes beyond a shorter or empty frame do not carry
    // old contents.
    if (size > 0)
        std::memset(data, 0, static_cast<size_t>(size));
    // The sample is never written past its end, whatever the frame's size.
    const size_t copy = std::min(m_pColourKey.size(), static_cast<size_t>(std::max<LONG>(size, 0)));
    if (copy > 0)
        std::memcpy(data, m_pColourKey.data(), copy);
    pSample->SetActualDataLength(std::max<LONG>(size, 0));
    REFERENCE_TIME start = m_rtNext;
    // Reference time counts units of 100 ns: 200 ms x 10000 = 2,000,000. The first frame runs from
    // 0 to 2,000,000 and the next begins exactly where it ended.
    REFERENCE_TIME end = start + static_cast<REFERENCE_TIME>(m_frameIntervalMs) * 10000;
    m_rtNext = end;
    pSample->SetTime(&start, &end);
    // Each frame is complete in itself, so the renderer can start at any of them.
    pSample->SetSyncPoint(TRUE);
    return S_OK;
}

// CheckRequest only polls, so frames keep flowing until a command is pending. S_FALSE tells the
// base class that a stop ended the loop, while S_OK means the renderer took no more frames.
HRESULT CMMRSrcVideoStream::DoBufferProcessingLoop() {
    Command com;
    OnThreadStartPlay();
    do {
        while (!CheckRequest(&com)) {
            ReportVideoWindow();
            IMediaSample* sample = nullptr;
            HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
            if (FAILED(hr) || sample == nullptr) {
                // No buffer can be had, for instance while the allocator is decommitted. The short
                // sleep avoids a busy loop, and continue looks for a command again.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            hr = FillBuffer(sample);
            if (hr == S_OK) {
                hr = Deliver(sample);
                sample->Release();
                if (hr != S_OK)
                    return S_OK;
            } else if (hr == S_FALSE) {
                sample->Release();
                DeliverEndOfStream();
                return S_OK;
            } else {
                // FillBuffer fails when the sample gives no memory to write to; the stream is then
                // ended and the graph notified, as no more frames follow.
                sample->Release();
                DeliverEndOfStream();
                m_pOwner->NotifyEvent(EC_COMPLETE, 0, 0);
                return hr;
            }
        }
        // The thread is already producing frames, so run and pause need only an answer. A stop is
        // left unanswered here: the base class's thread procedure picks up the same request after
        // the return and replies to it.
        if (com == CMD_RUN || com == CMD_PAUSE)
            Reply(static_cast<DWORD>(S_OK));
        else if (com != CMD_STOP)
            Reply(static_cast<DWORD>(E_UNEXPECTED));
    } while (com != CMD_STOP);
    return S_FALSE;
}

void CMMRSrcVideoStream::FindVideoRendererWindow() {
    {
        // The lock is dropped again before the graph is searched, so frames are not held up by
        // calls into other filters.
        CAutoLock lock(&m_csFrame);
        if (m_pVideoWindow != nullptr)
            return;
    }
    // GetFilterGraph adds no reference, so there is none to release.
    IFilterGraph* graph = m_pOwner->GetFilterGraph();
    if (graph == nullptr)
        return;
    IEnumFilters* filters = nullptr;
    if (FAILED(graph->EnumFilters(&filters)) || filters == nullptr)
        return;
    filters->Reset();
    IVideoWindow* window = nullptr;
    IBasicVideo* video = nullptr;
    IBaseFilter* filter = nullptr;
    ULONG fetched = 0;
    while (window == nullptr && filters->Next(1, &filter, &fetched) == S_OK && fetched == 1) {
        CLSID clsid{};
        if (SUCCEEDED(filter->GetClassID(&clsid)) && clsid == CLSID_VideoRenderer) {
            IVideoWindow* w = nullptr;
            IBasicVideo* v = nullptr;
            filter->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&w));
            filter->QueryInterface(IID_IBasicVideo, reinterpret_cast<void**>(&v));
            // Only a renderer offering both interfaces counts, because the rectangle needs both;
            // half a pair is released and the search goes on.
            if (w != nullptr && v != nullptr) {
                window = w;
                video = v;
            } else {
                if (w != nullptr)
                    w->Release();
                if (v != nullptr)
                    v->Release();
            }
        }
        filter->Release();
        filter = nullptr;
    }
    filters->Release();
    if (window == nullptr)
        return;
    CAutoLock lock(&m_csFrame);
    if (m_pVideoWindow != nullptr) {  // found meanwhile by another caller
        window->Release();
        video->Release();
        return;
    }
    m_pVideoWindow = window;
    m_pBasicVideo = video;
}

bool CMMRSrcVideoStream::ReportVideoWindow() {
    IVideoWindow* window = nullptr;
    IBasicVideo* video = nullptr;
    {
        CAutoLock lock(&m_csFrame);
        if (m_pVideoWindow == nullptr || m_pBasicVideo == nullptr || !IsConnected())
            return false;
        window = m_pVideoWindow;
        video = m_pBasicVideo;
        // The extra references keep both objects alive while they are called outside the lock.
        window->AddRef();
        video->AddRef();
    }
    LONG wl = 0, wt = 0, ww = 0, wh = 0, dl = 0, dt = 0, dw = 0, dh = 0;
    const bool read = SUCCEEDED(window->GetWindowPosition(&wl, &wt, &ww, &wh)) &&
                      SUCCEEDED(video->GetDestinationPosition(&dl, &dt, &dw, &dh));
    window->Release();
    video->Release();
    if (!read)
        return false;
    // The renderer's numbers are added as the 32-bit platform adds them, wrapping.
    auto add = [](LONG a, LONG b) {
        return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
    };
    // The destination is relative to the window, so its origin is added to the window's: a window
    // at left 100 with the picture at 8 gives 108. Width and height are the picture's own.
    const int32_t rect[4] = {add(wl, dl), add(wt, dt), dw, dh};
    {
        CAutoLock lock(&m_csFrame);
        // m_lastWindow starts as zeros, so an all-zero rectangle is not reported at first.
        if (std::equal(rect, rect + 4, m_lastWindow))
            return false;
        MmrTrace("Video Window: %d, %d, %d, %d\n", rect[0], rect[1], rect[2], rect[3]);
        std::copy(rect, rect + 4, m_lastWindow);
    }
    // Sent after the lock is released and without waiting, since the frame loop calls this before
    // every buffer.
    SendIgnoringAnswer(Server(), m_sessionId, mmr::VIDEO_WINDOW, rect, 4, mmr::kMmrNoWait);
    return true;
}

}  // namespace mmr::src
