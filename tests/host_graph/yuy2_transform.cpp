/*
 * Turns packed YUY2 pictures into 32-bit RGB inside a transform filter. While pins connect, the
 * input type is checked first, then one output type is derived from it, and any proposed output is
 * compared with it. The sample size stored in that output type later sets the buffer size. When
 * streaming, each input sample is converted in one pass over the frame, with the dimensions read
 * from the connected input type. The static pixel conversion holds no state, so it gives the same
 * result when called on its own.
 */
#include "tests/host_graph/yuy2_transform.h"

#include <algorithm>
#include <cstdlib>

namespace mmr::test {
namespace {

const BITMAPINFOHEADER* Header(const CMediaType* mt) {
    return HEADER(mt->Format());
}

// The format block may be cast to VIDEOINFOHEADER only after its type, pointer and length have all
// been checked; Header does no checking itself.
bool IsVideoInfo(const CMediaType* mt) {
    return *mt->Type() == MEDIATYPE_Video && *mt->FormatType() == FORMAT_VideoInfo &&
           mt->Format() != nullptr && mt->FormatLength() >= sizeof(VIDEOINFOHEADER);
}

}  // namespace

Yuy2ToRgb32::Yuy2ToRgb32(REFCLSID clsid)
    : CTransformFilter(NAME("YUY2 to RGB32"), nullptr, clsid) {}

void Yuy2ToRgb32::Convert(BYTE y, BYTE u, BYTE v, BYTE* bgrx) {
    // Integer arithmetic with coefficients scaled by 256; adding 128 before the shift rounds to
    // nearest. For Y = 235 and U = V = 128, c is 219 and (298 * 219 + 128) >> 8 is 255 in each
    // colour. Values outside the studio range can leave 0..255, so they are clamped: Y = 0 gives
    // -19, stored as 0.
    const int c = y - 16, d = u - 128, e = v - 128;
    auto clip = [](int x) { return static_cast<BYTE>(std::clamp((x + 128) >> 8, 0, 255)); };
    bgrx[0] = clip(298 * c + 516 * d);
    bgrx[1] = clip(298 * c - 100 * d - 208 * e);
    bgrx[2] = clip(298 * c + 409 * e);
    bgrx[3] = 0;
}

HRESULT Yuy2ToRgb32::CheckInputType(const CMediaType* mtIn) {
    if (!IsVideoInfo(mtIn) || *mtIn->Subtype() != MEDIASUBTYPE_YUY2)
        return VFW_E_TYPE_NOT_ACCEPTED;
    const BITMAPINFOHEADER* bmi = Header(mtIn);
    // Two neighbouring pixels share one U and one V, so an odd width cannot be held in whole
    // groups. The height may have either sign.
    return bmi->biWidth > 0 && bmi->biWidth % 2 == 0 && bmi->biHeight != 0
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT Yuy2ToRgb32::GetMediaType(int iPosition, CMediaType* pMediaType) {
    if (iPosition < 0)
        return E_INVALIDARG;
    if (iPosition > 0)
        return VFW_S_NO_MORE_ITEMS;
    // Needs a connected input pin, as the size is taken from its current type.
    const BITMAPINFOHEADER* in = Header(&m_pInput->CurrentMediaType());
    auto* vih =
        reinterpret_cast<VIDEOINFOHEADER*>(pMediaType->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (vih == nullptr)
        return E_OUTOFMEMORY;
    *vih = {};
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = in->biWidth;
    vih->bmiHeader.biHeight = -std::abs(in->biHeight);  // YUY2 rows run top-down
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = 32;
    vih->bmiHeader.biCompression = BI_RGB;
    vih->bmiHeader.biSizeImage = GetBitmapSize(&vih->bmiHeader);
    pMediaType->SetType(&MEDIATYPE_Video);
    pMediaType->SetSubtype(&MEDIASUBTYPE_RGB32);
    pMediaType->SetFormatType(&FORMAT_VideoInfo);
    pMediaType->SetSampleSize(vih->bmiHeader.biSizeImage);
    return S_OK;
}

HRESULT Yuy2ToRgb32::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) {
    if (!IsVideoInfo(mtOut) || *mtOut->Subtype() != MEDIASUBTYPE_RGB32)
        return VFW_E_TYPE_NOT_ACCEPTED;
    const BITMAPINFOHEADER *in = Header(mtIn), *out = Header(mtOut);
    // The sizes must match because Transform converts pixel for pixel and does not scale.
    return out->biWidth == in->biWidth && std::abs(out->biHeight) == std::abs(in->biHeight)
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT Yuy2ToRgb32::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) {
    ALLOCATOR_PROPERTIES want = *pProp, got{};
    want.cBuffers = std::max<LONG>(want.cBuffers, 1);
    want.cbBuffer = static_cast<LONG>(m_pOutput->CurrentMediaType().GetSampleSize());
    want.cbAlign = std::max<LONG>(want.cbAlign, 1);
    HRESULT hr = pAlloc->SetProperties(&want, &got);
    if (FAILED(hr))
        return hr;
    // An allocator may succeed and still grant less than was asked, so the granted size is checked
    // too.
    return got.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
}

HRESULT Yuy2ToRgb32::Transform(IMediaSample* pIn, IMediaSample* pOut) {
    const BITMAPINFOHEADER* bmi = Header(&m_pInput->CurrentMediaType());
    const LONG w = bmi->biWidth, h = std::abs(bmi->biHeight);
    BYTE *src = nullptr, *dst = nullptr;
    pIn->GetPointer(&src);
    pOut->GetPointer(&dst);
    // Checks the real lengths before any byte is touched: a 16x16 frame needs 512 bytes in and
    // 1024 out.
    if (pIn->GetActualDataLength() < w * h * 2 || pOut->GetSize() < w * h * 4)
        return E_UNEXPECTED;
    // Each step reads Y0 U Y1 V and writes two pixels of 4 bytes. As the width is even, rows of
    // both formats are whole multiples of 4 bytes without padding, so the frame can be walked as
    // one run.
    for (LONG i = 0; i < w * h / 2; ++i) {
        const BYTE* p = src + i * 4;
        Convert(p[0], p[1], p[3], dst + i * 8);
        Convert(p[2], p[1], p[3], dst + i * 8 + 4);
    }
    pOut->SetActualDataLength(w * h * 4);
    return S_OK;
}

}  // namespace mmr::test
