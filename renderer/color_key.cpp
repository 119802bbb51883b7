// Colour-key frames for the local Video Renderer: the key colour (16, 0, 16) announced to the
// client, one row of key pixels in the output format, frames filled with it, and when a frame
// goes out (every video sample while paused, the first one after each Run).
#include <cstring>
#include <new>
#include <thread>

#include "platform/os/trace.h"
#include "renderer/mmrfilter.h"
#include "renderer/output_pin.h"

namespace {

// Widths beyond this are not a picture anyone sends; no key row is made for them.
constexpr LONG kMaxKeyRowWidth = 1 << 16;

// Bytes of one key row, 0 when the width or depth makes no row.
size_t KeyRowBytes(LONG bits, LONG width) {
    if (bits <= 0 || width <= 0 || width > kMaxKeyRowWidth || bits > 32)
        return 0;
    return static_cast<size_t>(bits / 8) * static_cast<size_t>(width);
}

}  // namespace

void CTaviMMRFilter::PrepareColorKeyRow() {
    m_pColorKeyRow.clear();
    m_bColorKeyRowFilled = false;
    if (m_colorKeyBits == 15)
        m_colorKeyBits = 16;
    if (m_link.Present() && !m_bLinkFailed) {
        uint8_t rgb[12];
        mmr::MmrPutLe32(rgb, 16);
        mmr::MmrPutLe32(rgb + 4, 0);
        mmr::MmrPutLe32(rgb + 8, 16);
        SendCommand(mmr::COLOR_KEY, rgb, sizeof rgb, mmr::kMmrCommandWait);  // outcome ignored
    }
    const LONG bits = m_colorKeyBits;
    const size_t bytes = KeyRowBytes(bits, m_videoWidth);
    try {
        // A format without a key pattern gets a black row (zeros) rather than stale memory.
        m_pColorKeyRow.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
        m_pColorKeyRow.clear();
        return;
    }
    const GUID subtype = *m_pOutput->CurrentMediaType().Subtype();
    BYTE pattern[4] = {0x10, 0x00, 0x10, 0x00};
    size_t step = 0;
    if (bits == 32) {
        step = 4;
    } else if (bits == 24) {
        step = 3;
    } else if (bits == 16 && IsEqualGUID(subtype, MEDIASUBTYPE_RGB565)) {
        pattern[0] = 0x02;  // 0x1002: red 2, green 0, blue 2
        pattern[1] = 0x10;
        step = 2;
    } else if (bits == 16 && IsEqualGUID(subtype, MEDIASUBTYPE_RGB555)) {
        pattern[0] = 0x02;  // 0x0802
        pattern[1] = 0x08;
        step = 2;
    }
    if (step == 0)
        return;
    for (size_t at = 0; at + step <= m_pColorKeyRow.size(); at += step)
        std::memcpy(&m_pColorKeyRow[at], pattern, step);
    m_bColorKeyRowFilled = true;
}

void CTaviMMRFilter::FillColorKeyFrame(IMediaSample* pSample) {
    BYTE* buffer = nullptr;
    if (FAILED(pSample->GetPointer(&buffer)) || buffer == nullptr)
        return;
    const LONG size = pSample->GetSize();
    const size_t rowBytes = KeyRowBytes(m_colorKeyBits, m_videoWidth);
    if (m_outputStride == 0)
        m_outputStride = static_cast<LONG>(rowBytes);
    if (size <= 0 || m_outputStride <= 0)
        return;
    const bool keyKnown = m_pVideoWindow.load() != nullptr;
    const size_t height = m_videoHeight > 0 ? static_cast<size_t>(m_videoHeight.load()) : 0;
    for (size_t row = 0; row < height; ++row) {
        const size_t at = row * static_cast<size_t>(m_outputStride);
        if (at + rowBytes > static_cast<size_t>(size))
            break;
        if (keyKnown && m_pColorKeyRow.size() >= rowBytes)
            std::memcpy(buffer + at, m_pColorKeyRow.data(), rowBytes);
        else
            std::memset(buffer + at, 0x0F, rowBytes);
    }
}

HRESULT CTaviMMRFilter::DeliverColorKeyFrame() {
    const bool deliver = m_bFirstSampleAfterRun.exchange(false);
    if (m_State != State_Paused && !deliver)
        return S_OK;
    IMediaSample* out = nullptr;
    if (FAILED(m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0)) || out == nullptr)
        return S_OK;
    AM_MEDIA_TYPE* mt = nullptr;
    if (out->GetMediaType(&mt) == S_OK && mt != nullptr) {
        const bool videoInfo = IsEqualGUID(mt->formattype, FORMAT_VideoInfo) &&
                               mt->cbFormat >= sizeof(VIDEOINFOHEADER);
        const bool videoInfo2 = IsEqualGUID(mt->formattype, FORMAT_VideoInfo2) &&
                                mt->cbFormat >= sizeof(VIDEOINFOHEADER2);
        if ((videoInfo || videoInfo2) && mt->pbFormat != nullptr) {
            BITMAPINFOHEADER bmi{};
            std::memcpy(&bmi,
                        mt->pbFormat + (videoInfo ? offsetof(VIDEOINFOHEADER, bmiHeader)
                                                  : offsetof(VIDEOINFOHEADER2, bmiHeader)),
                        sizeof bmi);
            const int64_t rowBits = static_cast<int64_t>(bmi.biBitCount) * bmi.biWidth;
            if (rowBits > 0 && rowBits < (int64_t{1} << 34)) {
                m_outputStride = static_cast<LONG>(((rowBits + 7) / 8 + 3) & ~int64_t{3});
                m_colorKeyBits = bmi.biBitCount;
            }
        }
        PrepareColorKeyRow();
        DeleteMediaType(mt);
    }
    FillColorKeyFrame(out);
    HRESULT hr = m_pOutput->Deliver(out);
    out->Release();
    std::this_thread::yield();
    return hr;
}
