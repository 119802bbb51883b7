// CMediaType: an AM_MEDIA_TYPE that owns its format block, plus the free-standing helpers
// that allocate, copy and release media types the way the COM task allocator expects.
#pragma once

#include "platform/com/taskmem.h"
#include "platform/dshow/dshow.h"

class CMediaType : public AM_MEDIA_TYPE {
public:
    CMediaType();
    explicit CMediaType(const GUID* majortype);
    CMediaType(const AM_MEDIA_TYPE& mt, HRESULT* phr = nullptr);
    CMediaType(const CMediaType& mt, HRESULT* phr = nullptr);
    ~CMediaType();

    CMediaType& operator=(const CMediaType& mt);
    CMediaType& operator=(const AM_MEDIA_TYPE& mt);
    bool operator==(const CMediaType& mt) const;
    bool operator!=(const CMediaType& mt) const;

    // Deep copy (format block included); E_OUTOFMEMORY leaves this type reset.
    HRESULT Set(const CMediaType& mt);
    HRESULT Set(const AM_MEDIA_TYPE& mt);

    BOOL IsValid() const;  // a major type has been set

    const GUID* Type() const { return &majortype; }
    void SetType(const GUID* type) { majortype = *type; }
    const GUID* Subtype() const { return &subtype; }
    void SetSubtype(const GUID* type) { subtype = *type; }
    const GUID* FormatType() const { return &formattype; }
    void SetFormatType(const GUID* type) { formattype = *type; }

    BOOL IsFixedSize() const { return bFixedSizeSamples; }
    BOOL IsTemporalCompressed() const { return bTemporalCompression; }
    ULONG GetSampleSize() const;
    void SetSampleSize(ULONG size);
    void SetVariableSize();
    void SetTemporalCompression(BOOL compressed) { bTemporalCompression = compressed; }

    BYTE* Format() const { return pbFormat; }
    ULONG FormatLength() const { return cbFormat; }
    // Copies length bytes into a format block of exactly that size.
    BOOL SetFormat(const BYTE* format, ULONG length);
    // Takes ownership of a CoTaskMemAlloc'ed block.
    void SetFormatBuffer(BYTE* format, ULONG length);
    BYTE* AllocFormatBuffer(ULONG length);
    BYTE* ReallocFormatBuffer(ULONG length);
    void ResetFormatBuffer();

    // Back to the state of a fresh CMediaType (fixed size 1, no format).
    void InitMediaType();

    // True when every GUID that `partial` specifies (non-GUID_NULL) matches this type,
    // and its format block, when it has a format type, matches too.
    BOOL MatchesPartial(const CMediaType* partial) const;
    // Major type or subtype unset, or a format type without a format block.
    BOOL IsPartiallySpecified() const;
};

// Media types handed across COM: the structure and its format block come from the task
// allocator and are released by whoever receives them.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* src);
void DeleteMediaType(AM_MEDIA_TYPE* pmt);
void FreeMediaType(AM_MEDIA_TYPE& mt);
HRESULT CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src);

// Bitmap helpers for video formats.
// Stride rounded to 4 bytes x height (0xFFFFFFFF when that passes 32 bits); biSizeImage for
// compressed formats.
DWORD GetBitmapSize(const BITMAPINFOHEADER* header);
GUID GetBitmapSubtype(const BITMAPINFOHEADER* header);
// Bytes a VIDEOINFO needs for this header (header, masks and palette).
LONG GetBitmapFormatSize(const BITMAPINFOHEADER* header);
