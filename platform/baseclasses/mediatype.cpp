/*
 * Manages the two resources a media type can own, its format block and its pUnk reference, and
 * derives sizes and subtypes from bitmap headers. CMediaType builds on the free functions: copying
 * goes through CopyMediaType and release through FreeMediaType, so both share one ownership rule.
 * CopyMediaType and InitMediaType overwrite their target without releasing anything, so whatever
 * it owned must be freed first, as Set does. The format buffer methods replace the block only once
 * a new one has been obtained.
 */
#include "platform/baseclasses/mediatype.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

CMediaType::CMediaType() {
    InitMediaType();
}

CMediaType::CMediaType(const GUID* type) {
    // Must precede the assignment below, as it zeroes the whole structure.
    InitMediaType();
    majortype = *type;
}

// *phr is written only on failure, so the caller must initialise it. After a failed copy the GUIDs
// and sample fields are those of mt, but there is no format block.
CMediaType::CMediaType(const AM_MEDIA_TYPE& mt, HRESULT* phr) {
    HRESULT hr = CopyMediaType(this, &mt);
    if (FAILED(hr) && phr != nullptr)
        *phr = hr;
}

CMediaType::CMediaType(const CMediaType& mt, HRESULT* phr) : AM_MEDIA_TYPE() {
    HRESULT hr = CopyMediaType(this, &mt);
    if (FAILED(hr) && phr != nullptr)
        *phr = hr;
}

CMediaType::~CMediaType() {
    FreeMediaType(*this);
}

CMediaType& CMediaType::operator=(const CMediaType& mt) {
    // The result is dropped here; a caller that must notice a failed copy should call Set, since a
    // failed assignment leaves only the reset state as a sign.
    Set(mt);
    return *this;
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& mt) {
    Set(mt);
    return *this;
}

// Sample size, the fixed-size and compression flags and pUnk take no part: two types that differ
// only in lSampleSize compare equal.
bool CMediaType::operator==(const CMediaType& mt) const {
    return IsEqualGUID(majortype, mt.majortype) && IsEqualGUID(subtype, mt.subtype) &&
           IsEqualGUID(formattype, mt.formattype) && cbFormat == mt.cbFormat &&
           (cbFormat == 0 || std::memcmp(pbFormat, mt.pbFormat, cbFormat) == 0);
}

bool CMediaType::operator!=(const CMediaType& mt) const {
    return !(*this == mt);
}

HRESULT CMediaType::Set(const CMediaType& mt) {
    return Set(static_cast<const AM_MEDIA_TYPE&>(mt));
}

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& mt) {
    // Without this check, self-assignment would free the format block and then try to copy it.
    if (&mt == this)
        return S_OK;
    FreeMediaType(*this);
    HRESULT hr = CopyMediaType(this, &mt);
    if (FAILED(hr)) {
        // CopyMediaType leaves no block or pUnk reference behind on failure, so zeroing the fields
        // leaks nothing.
        InitMediaType();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

BOOL CMediaType::IsValid() const {
    return !IsEqualGUID(majortype, GUID_NULL);
}

// Zero stands for variable size, and SetSampleSize accepts it in the same sense.
ULONG CMediaType::GetSampleSize() const {
    return bFixedSizeSamples ? lSampleSize : 0;
}

void CMediaType::SetSampleSize(ULONG size) {
    if (size == 0) {
        SetVariableSize();
        return;
    }
    bFixedSizeSamples = TRUE;
    lSampleSize = size;
}

void CMediaType::SetVariableSize() {
    // lSampleSize keeps its old value; GetSampleSize hides it while the flag is off.
    bFixedSizeSamples = FALSE;
}

BOOL CMediaType::SetFormat(const BYTE* format, ULONG length) {
    if (length > 0 && format == nullptr)
        return FALSE;
    if (length == 0) {
        ResetFormatBuffer();
        return TRUE;
    }
    // If allocation fails, the current format stays as it was.
    BYTE* block = AllocFormatBuffer(length);
    if (block == nullptr)
        return FALSE;
    std::memcpy(block, format, length);
    return TRUE;
}

void CMediaType::SetFormatBuffer(BYTE* format, ULONG length) {
    ResetFormatBuffer();
    pbFormat = format;
    // A null block forces the length to 0, so cbFormat does not claim bytes that are absent.
    cbFormat = format != nullptr ? length : 0;
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
    if (length == 0)
        return nullptr;
    // A block of the right size is reused with its old bytes, while a new one comes uninitialised.
    // Holding 88 bytes, a request for 88 returns the same pointer and a request for 100 returns
    // fresh memory; either way the caller must fill it.
    if (pbFormat != nullptr && cbFormat == length)
        return pbFormat;
    BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (block == nullptr)
        return nullptr;
    ResetFormatBuffer();
    pbFormat = block;
    cbFormat = length;
    return block;
}

// Keeps the leading bytes and zeroes any growth: going from 40 to 48 bytes preserves 40 and clears
// 8, while going from 48 to 40 keeps the first 40. Pointers from an earlier Format call are
// invalid after success; on failure or a zero length the old block remains.
BYTE* CMediaType::ReallocFormatBuffer(ULONG length) {
    if (length == 0)
        return nullptr;
    BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (block == nullptr)
        return nullptr;
    std::memset(block, 0, length);
    if (pbFormat != nullptr)
        std::memcpy(block, pbFormat, cbFormat < length ? cbFormat : length);
    ResetFormatBuffer();
    pbFormat = block;
    cbFormat = length;
    return block;
}

void CMediaType::ResetFormatBuffer() {
    if (pbFormat != nullptr)
        CoTaskMemFree(pbFormat);
    pbFormat = nullptr;
    cbFormat = 0;
}

void CMediaType::InitMediaType() {
    // The pointers are overwritten, not released, so a type that owns a block or pUnk must go
    // through FreeMediaType first.
    std::memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE));
    lSampleSize = 1;
    bFixedSizeSamples = TRUE;
}

// GUID_NULL in partial acts as a wildcard. With only majortype set, it matches any subtype and
// format, and its cbFormat is not looked at unless formattype is set too.
BOOL CMediaType::MatchesPartial(const CMediaType* partial) const {
    if (!IsEqualGUID(partial->majortype, GUID_NULL) && !IsEqualGUID(partial->majortype, majortype))
        return FALSE;
    if (!IsEqualGUID(partial->subtype, GUID_NULL) && !IsEqualGUID(partial->subtype, subtype))
        return FALSE;
    if (!IsEqualGUID(partial->formattype, GUID_NULL)) {
        if (!IsEqualGUID(partial->formattype, formattype))
            return FALSE;
        if (partial->cbFormat != cbFormat)
            return FALSE;
        if (cbFormat != 0 && std::memcmp(partial->pbFormat, pbFormat, cbFormat) != 0)
            return FALSE;
    }
    return TRUE;
}

BOOL CMediaType::IsPartiallySpecified() const {
    return IsEqualGUID(majortype, GUID_NULL) || IsEqualGUID(formattype, GUID_NULL);
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* src) {
    auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (pmt == nullptr)
        return nullptr;
    if (src == nullptr) {
        // A null source gives an all-zero structure, unlike a fresh CMediaType, which has
        // fixed-size samples of 1.
        std::memset(pmt, 0, sizeof(*pmt));
        return pmt;
    }
    if (FAILED(CopyMediaType(pmt, src))) {
        // Freeing the structure is enough, since a failed CopyMediaType leaves it owning nothing.
        CoTaskMemFree(pmt);
        return nullptr;
    }
    return pmt;
}

// For structures that came from the task allocator themselves; for one on the stack or inside
// another object, use FreeMediaType, which releases just the contents.
void DeleteMediaType(AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr)
        return;
    FreeMediaType(*pmt);
    CoTaskMemFree(pmt);
}

void FreeMediaType(AM_MEDIA_TYPE& mt) {
    if (mt.pbFormat != nullptr)
        CoTaskMemFree(mt.pbFormat);
    // Clearing the pointers makes a second call harmless; the GUIDs and sample fields are left
    // alone.
    mt.pbFormat = nullptr;
    mt.cbFormat = 0;
    if (mt.pUnk != nullptr) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

HRESULT CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src) {
    if (dst == nullptr || src == nullptr)
        return E_POINTER;
    *dst = *src;
    // A type from a peer may claim a format length without a block: copy no block then.
    if (src->cbFormat == 0 || src->pbFormat == nullptr) {
        dst->cbFormat = 0;
        dst->pbFormat = nullptr;
    } else {
        dst->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src->cbFormat));
        if (dst->pbFormat == nullptr) {
            dst->cbFormat = 0;
            // The structure assignment copied this pointer without a reference, so it is dropped
            // lest a later FreeMediaType release one that was never taken.
            dst->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        std::memcpy(dst->pbFormat, src->pbFormat, src->cbFormat);
    }
    if (dst->pUnk != nullptr)
        dst->pUnk->AddRef();
    return S_OK;
}

namespace {

// The palette subtypes the host declarations leave out (named apart from the platform's).
const GUID kSubtypeRGB1 = {
    0xe436eb78, 0x524f, 0x11ce, {0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
const GUID kSubtypeRGB4 = {
    0xe436eb79, 0x524f, 0x11ce, {0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};

uint64_t RowBytes(const BITMAPINFOHEADER* header) {
    // Rows of a DIB are padded to 32 bits.
    uint64_t bits = static_cast<uint64_t>(header->biWidth < 0 ? -int64_t{header->biWidth}
                                                              : int64_t{header->biWidth}) *
                    header->biBitCount;
    // Rounds up to whole 32-bit words: 3 pixels at 24 bits are 72 bits, (72 + 31) / 32 = 3 words,
    // so 12 bytes instead of 9.
    return ((bits + 31) / 32) * 4;
}

}  // namespace

DWORD GetBitmapSize(const BITMAPINFOHEADER* header) {
    if (header->biCompression != BI_RGB && header->biCompression != BI_BITFIELDS)
        return header->biSizeImage;
    // Negative height marks a top-down bitmap and counts by magnitude; widening before negation
    // keeps the most negative LONG from overflowing. For 640 x -480 at 24 bits, 1920 x 480 gives
    // 921600.
    int64_t height = header->biHeight < 0 ? -int64_t{header->biHeight} : header->biHeight;
    uint64_t size = RowBytes(header) * static_cast<uint64_t>(height);
    // A header from a peer may describe more than 4 GB: saturate rather than wrap, so a
    // buffer sized from it fails to allocate instead of coming out too small.
    return size > UINT32_MAX ? UINT32_MAX : static_cast<DWORD>(size);
}

GUID GetBitmapSubtype(const BITMAPINFOHEADER* header) {
    if (header->biCompression == BI_RGB || header->biCompression == BI_BITFIELDS) {
        switch (header->biBitCount) {
            case 1:
                return kSubtypeRGB1;
            case 4:
                return kSubtypeRGB4;
            case 8:
                return MEDIASUBTYPE_RGB8;
            case 16: {
                if (header->biCompression == BI_RGB)
                    return MEDIASUBTYPE_RGB555;
                // The three colour masks follow the header (as in VIDEOINFO).
                const auto* masks = reinterpret_cast<const BYTE*>(header) + header->biSize;
                DWORD green = 0;
                // Green is the second mask, hence the skip of one DWORD: with biSize 40 it lies at
                // bytes 44 to 47, which the caller must have in memory. memcpy avoids any
                // alignment demand.
                std::memcpy(&green, masks + sizeof(DWORD), sizeof(green));
                // 0x07E0 has six bits set, which is what tells 5-6-5 from 5-5-5, where green is
                // 0x03E0. Other masks are reported as RGB555 too.
                return green == 0x07E0 ? MEDIASUBTYPE_RGB565 : MEDIASUBTYPE_RGB555;
            }
            case 24:
                return MEDIASUBTYPE_RGB24;
            case 32:
                return MEDIASUBTYPE_RGB32;
            default:
                return GUID_NULL;
        }
    }
    // Anything else is a FOURCC: {XXXXXXXX-0000-0010-8000-00AA00389B71}.
    GUID fourcc = {
        header->biCompression, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    // A biCompression of 0x32595559, the code YUY2, gives {32595559-0000-0010-8000-00AA00389B71}.
    return fourcc;
}

// With a 40-byte header the base is 48 + 40 = 88 bytes. Colour masks add 12, making 100; a full
// 8-bit palette adds 1024, making 1112.
LONG GetBitmapFormatSize(const BITMAPINFOHEADER* header) {
    LONG size =
        static_cast<LONG>(offsetof(VIDEOINFOHEADER, bmiHeader)) + static_cast<LONG>(header->biSize);
    if (header->biCompression == BI_BITFIELDS)
        size += 3 * static_cast<LONG>(sizeof(DWORD));
    if (header->biBitCount <= 8 && header->biBitCount > 0) {
        // Zero biClrUsed means a full palette, so 4 bits give 16 entries, or 64 bytes. The cap at
        // 256 keeps a huge count in the header from inflating the size.
        DWORD colours = header->biClrUsed != 0 ? header->biClrUsed : (1u << header->biBitCount);
        if (colours > 256)
            colours = 256;
        size += static_cast<LONG>(colours * sizeof(RGBQUAD));
    }
    return size;
}
