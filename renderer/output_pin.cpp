// The colour-key output: it connects only to the Video Renderer, in RGB32, RGB24, RGB565 or
// RGB555 of the announced video size, with two buffers of one frame each.
#include "renderer/output_pin.h"

#include <cstring>

#include "renderer/mmrfilter.h"
#include "renderer/peer_class.h"

CMMROutputPin::CMMROutputPin(LPCTSTR pObjectName, CTaviMMRFilter* pFilter, HRESULT* phr,
                             LPCWSTR pName)
    : CTransformOutputPin(pObjectName, pFilter, phr, pName) {}

// The peer's class is tested before the base class starts negotiating, so a refused filter is
// never offered a media type here. A peer that names no filter passes the test and is left to the
// base Connect.
STDMETHODIMP CMMROutputPin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
    HRESULT hr = mmr::renderer::RequirePeerFilterClass(pReceivePin, CLSID_VideoRenderer);
    if (FAILED(hr))
        return hr;
    return CTransformOutputPin::Connect(pReceivePin, pmt);
}

namespace {

struct OutputFormat {
    const GUID* subtype;
    WORD bits;
    DWORD compression;
    DWORD masks[3];
};

// The index is the position GetMediaType is asked for, so this order is the order of offers: 32
// bits first, 555 last.
const OutputFormat kOutputFormats[] = {
    {&MEDIASUBTYPE_RGB32, 32, BI_RGB, {0, 0, 0}},
    {&MEDIASUBTYPE_RGB24, 24, BI_RGB, {0, 0, 0}},
    {&MEDIASUBTYPE_RGB565, 16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}},
    {&MEDIASUBTYPE_RGB555, 16, BI_BITFIELDS, {0x7C00, 0x03E0, 0x001F}},
};

}  // namespace

HRESULT CTaviMMRFilter::GetMediaType(int iPosition, CMediaType* pMediaType) {
    CheckPointer(pMediaType, E_POINTER);
    if (iPosition < 0)
        return E_INVALIDARG;
    // Positions 0 to 3 exist; past them a success code, not an error, ends the enumeration.
    if (iPosition >= static_cast<int>(std::size(kOutputFormats)))
        return VFW_S_NO_MORE_ITEMS;
    const OutputFormat& f = kOutputFormats[iPosition];
    auto* vi = reinterpret_cast<VIDEOINFO*>(pMediaType->AllocFormatBuffer(sizeof(VIDEOINFO)));
    if (vi == nullptr)
        return E_OUTOFMEMORY;
    std::memset(vi, 0, sizeof(VIDEOINFO));
    vi->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vi->bmiHeader.biWidth = m_videoWidth;
    vi->bmiHeader.biHeight = m_videoHeight;
    vi->bmiHeader.biPlanes = 1;
    vi->bmiHeader.biBitCount = f.bits;
    vi->bmiHeader.biCompression = f.compression;
    // Must come before GetBitmapSubtype, which reads these masks to tell RGB565 from RGB555, as
    // both have 16 bits.
    if (f.compression == BI_BITFIELDS)
        std::memcpy(vi->dwBitMasks, f.masks, sizeof f.masks);
    // Rows are padded to four bytes: 322 x 240 at 24 bits takes 966 bytes a row, padded to 968, so
    // 232320 in all.
    vi->bmiHeader.biSizeImage = GetBitmapSize(&vi->bmiHeader);
    pMediaType->SetType(&MEDIATYPE_Video);
    pMediaType->SetFormatType(&FORMAT_VideoInfo);
    pMediaType->SetTemporalCompression(FALSE);
    pMediaType->SetSampleSize(vi->bmiHeader.biSizeImage);
    const GUID subtype = GetBitmapSubtype(&vi->bmiHeader);
    pMediaType->SetSubtype(&subtype);
    return S_OK;
}

HRESULT CTaviMMRFilter::DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) {
    CheckPointer(pAllocator, E_POINTER);
    CheckPointer(pprop, E_POINTER);
    const CMediaType& mt = m_pOutput->CurrentMediaType();
    ALLOCATOR_PROPERTIES want = *pprop;
    want.cBuffers = 2;
    // One whole frame when the agreed type has a fixed sample size, which SetSampleSize in
    // GetMediaType gives the offered types.
    want.cbBuffer = mt.IsFixedSize() ? static_cast<LONG>(mt.GetSampleSize()) : 0;
    want.cbAlign = 1;
    ALLOCATOR_PROPERTIES got{};
    HRESULT hr = pAllocator->SetProperties(&want, &got);
    if (FAILED(hr))
        return hr;
    // SetProperties may succeed yet grant less than was asked, so the granted values decide.
    if (got.cBuffers < want.cBuffers || got.cbBuffer < want.cbBuffer)
        return E_INVALIDARG;
    return S_OK;
}
