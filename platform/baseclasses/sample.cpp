/*
 * Keeps the state of one media buffer while filters pass it along: pointer and lengths, stream and
 * media times, sample flags and an optional type change. The time fields mean something only while
 * their bits in m_dwFlags are set, so clearing a bit is enough to drop a time. References are
 * counted from 0, and the last Release blanks the flags and the type before the allocator gets the
 * object back for reuse. GetProperties and SetProperties move the same state as one structure, cut
 * to the size the caller names. Only the reference count is atomic; no method here takes a lock.
 */
#include "platform/baseclasses/sample.h"

#include <cstddef>
#include <cstring>

#include "platform/baseclasses/allocator.h"
#include "platform/baseclasses/mediatype.h"

namespace {

// Cleared together by SetTime, so that no stop time stays marked valid after its start has gone.
constexpr DWORD kTimeFlags = AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID;

// True when the first cb bytes of AM_SAMPLE2_PROPERTIES include the whole of a field.
template <typename T>
bool Covers(DWORD cb, size_t offset, const T&) {
    // The unnamed argument only supplies the type T for sizeof. For example, lActual is 4 bytes at
    // offset 12, so cb = 16 covers it and cb = 15 does not; a partly supplied field counts as
    // absent.
    return cb >= offset + sizeof(T);
}

}  // namespace

// The count starts at 0, not 1, so whoever hands the sample out must AddRef it first. The data
// length starts equal to the buffer size, which means a new sample counts as full.
CMediaSample::CMediaSample(LPCTSTR /*pName*/, CBaseAllocator* pAllocator, HRESULT* phr,
                           LPBYTE pBuffer, LONG length)
    : m_dwFlags(0),
      m_dwTypeSpecificFlags(0),
      m_pBuffer(pBuffer),
      m_lActual(length),
      m_cbBuffer(length),
      m_pAllocator(pAllocator),
      m_pNext(nullptr),
      m_Start(0),
      m_End(0),
      m_MediaStart(0),
      m_MediaEnd(0),
      m_pMediaType(nullptr),
      m_dwStreamId(AM_STREAM_MEDIA),
      m_cRef(0) {
    // phr is written only on failure, so an error the caller already stored there survives a good
    // construction.
    if (length < 0 && phr != nullptr)
        *phr = VFW_E_BUFFER_OVERFLOW;
}

CMediaSample::~CMediaSample() {
    // Only the type copy is owned here; the buffer memory is not freed with the sample.
    DeleteMediaType(m_pMediaType);
}

STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    // All three ids give the same pointer, which keeps the COM rule that an object has one
    // IUnknown identity.
    if (IsEqualIID(riid, IID_IMediaSample) || IsEqualIID(riid, IID_IMediaSample2) ||
        IsEqualIID(riid, IID_IUnknown)) {
        *ppv = static_cast<IMediaSample2*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef() {
    return static_cast<ULONG>(++m_cRef);
}

STDMETHODIMP_(ULONG) CMediaSample::Release() {
    // The result of the atomic decrement is kept in a local because the object may be deleted, or
    // already in use by its next holder, by the time the value is returned.
    LONG left = --m_cRef;
    if (left == 0) {
        // Back to the allocator as a blank sample.
        DeleteMediaType(m_pMediaType);
        // Blanking comes before ReleaseBuffer, since after that call the sample may belong to
        // someone else. Zeroing the flags also invalidates the stream and media times without
        // touching their fields.
        m_pMediaType = nullptr;
        m_dwFlags = 0;
        m_dwTypeSpecificFlags = 0;
        m_dwStreamId = AM_STREAM_MEDIA;
        // A sample made without an allocator has nowhere to return to and deletes itself.
        if (m_pAllocator != nullptr)
            m_pAllocator->ReleaseBuffer(this);
        else
            delete this;
    }
    return static_cast<ULONG>(left);
}

// Replaces the buffer without freeing the old one, and resets the data length to the whole new
// buffer.
HRESULT CMediaSample::SetPointer(BYTE* ptr, LONG cBytes) {
    if (cBytes < 0)
        return VFW_E_BUFFER_OVERFLOW;
    m_pBuffer = ptr;
    m_cbBuffer = cBytes;
    m_lActual = cBytes;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetPointer(BYTE** ppBuffer) {
    if (ppBuffer == nullptr)
        return E_POINTER;
    *ppBuffer = m_pBuffer;
    return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize() {
    return m_cbBuffer;
}

STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
    if (pTimeStart == nullptr || pTimeEnd == nullptr)
        return E_POINTER;
    if ((m_dwFlags & AM_SAMPLE_TIMEVALID) == 0)
        return VFW_E_SAMPLE_TIME_NOT_SET;
    *pTimeStart = m_Start;
    // With only a start of 500, the caller gets 500 and 501 and a success code that differs from
    // S_OK, so SUCCEEDED alone does not prove a real stop time.
    if ((m_dwFlags & AM_SAMPLE_STOPVALID) == 0) {
        *pTimeEnd = m_Start + 1;
        return VFW_S_NO_STOP_TIME;
    }
    *pTimeEnd = m_End;
    return S_OK;
}

STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
    if (pTimeStart == nullptr) {
        m_dwFlags &= ~kTimeFlags;
        return S_OK;
    }
    m_Start = *pTimeStart;
    m_dwFlags |= AM_SAMPLE_TIMEVALID;
    if (pTimeEnd != nullptr) {
        m_End = *pTimeEnd;
        m_dwFlags |= AM_SAMPLE_STOPVALID;
    } else {
        // A stop left over from an earlier call must not be paired with the new start.
        m_dwFlags &= ~AM_SAMPLE_STOPVALID;
    }
    return S_OK;
}

STDMETHODIMP CMediaSample::IsSyncPoint() {
    // S_FALSE is a success code too, so callers have to compare with S_OK; the same holds for
    // IsPreroll and IsDiscontinuity.
    return (m_dwFlags & AM_SAMPLE_SPLICEPOINT) != 0 ? S_OK : S_FALSE;
}

STDMETHODIMP CMediaSample::SetSyncPoint(BOOL bIsSyncPoint) {
    if (bIsSyncPoint)
        m_dwFlags |= AM_SAMPLE_SPLICEPOINT;
    else
        m_dwFlags &= ~AM_SAMPLE_SPLICEPOINT;
    return S_OK;
}

STDMETHODIMP CMediaSample::IsPreroll() {
    return (m_dwFlags & AM_SAMPLE_PREROLL) != 0 ? S_OK : S_FALSE;
}

STDMETHODIMP CMediaSample::SetPreroll(BOOL bIsPreroll) {
    if (bIsPreroll)
        m_dwFlags |= AM_SAMPLE_PREROLL;
    else
        m_dwFlags &= ~AM_SAMPLE_PREROLL;
    return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength() {
    return m_lActual;
}

STDMETHODIMP CMediaSample::SetActualDataLength(LONG lActual) {
    // Checked against the buffer size, not the current length, so the length may grow again after
    // it was reduced. Zero is accepted.
    if (lActual < 0 || lActual > m_cbBuffer)
        return VFW_E_BUFFER_OVERFLOW;
    m_lActual = lActual;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType) {
    if (ppMediaType == nullptr)
        return E_POINTER;
    *ppMediaType = nullptr;
    if ((m_dwFlags & AM_SAMPLE_TYPECHANGED) == 0 || m_pMediaType == nullptr)
        return S_FALSE;
    *ppMediaType = CreateMediaType(m_pMediaType);
    return *ppMediaType == nullptr ? E_OUTOFMEMORY : S_OK;
}

STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE* pMediaType) {
    DeleteMediaType(m_pMediaType);
    m_pMediaType = nullptr;
    if (pMediaType == nullptr) {
        m_dwFlags &= ~AM_SAMPLE_TYPECHANGED;
        return S_OK;
    }
    m_pMediaType = CreateMediaType(pMediaType);
    if (m_pMediaType == nullptr) {
        m_dwFlags &= ~AM_SAMPLE_TYPECHANGED;
        return E_OUTOFMEMORY;
    }
    // The flag is raised only once a copy is stored, since GetMediaType and GetProperties report a
    // change only when both are there.
    m_dwFlags |= AM_SAMPLE_TYPECHANGED;
    return S_OK;
}

STDMETHODIMP CMediaSample::IsDiscontinuity() {
    return (m_dwFlags & AM_SAMPLE_DATADISCONTINUITY) != 0 ? S_OK : S_FALSE;
}

STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL bDiscontinuity) {
    if (bDiscontinuity)
        m_dwFlags |= AM_SAMPLE_DATADISCONTINUITY;
    else
        m_dwFlags &= ~AM_SAMPLE_DATADISCONTINUITY;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
    if (pTimeStart == nullptr || pTimeEnd == nullptr)
        return E_POINTER;
    if ((m_dwFlags & kMediaTimeValid) == 0)
        return VFW_E_MEDIA_TIME_NOT_SET;
    *pTimeStart = m_MediaStart;
    *pTimeEnd = m_MediaEnd;
    return S_OK;
}

STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
    if (pTimeStart == nullptr) {
        m_dwFlags &= ~kMediaTimeValid;
        return S_OK;
    }
    // Unlike SetTime, a start without an end is refused, and the media times stay as they were.
    if (pTimeEnd == nullptr)
        return E_POINTER;
    m_MediaStart = *pTimeStart;
    m_MediaEnd = *pTimeEnd;
    m_dwFlags |= kMediaTimeValid;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetProperties(DWORD cbProperties, BYTE* pbProperties) {
    if (cbProperties == 0)
        return S_OK;
    if (pbProperties == nullptr)
        return E_POINTER;
    AM_SAMPLE2_PROPERTIES props = {};
    // cbData tells the caller how much was filled in: the smaller of its own size and the
    // structure's. A request for 8 bytes gets cbData = 8 and the type-specific flags, nothing
    // more.
    props.cbData = cbProperties < sizeof(props) ? cbProperties : sizeof(props);
    props.dwTypeSpecificFlags = m_dwTypeSpecificFlags;
    // The media time bit is private to this class and must not reach callers as if it were an
    // AM_SAMPLE flag.
    props.dwSampleFlags = m_dwFlags & ~kMediaTimeValid;
    if ((m_dwFlags & AM_SAMPLE_TYPECHANGED) == 0 || m_pMediaType == nullptr)
        props.dwSampleFlags &= ~AM_SAMPLE_TYPECHANGED;
    props.lActual = m_lActual;
    // The times are copied even when they are not valid; the caller has to look at the flags in
    // the same structure.
    props.tStart = m_Start;
    props.tStop = m_End;
    props.dwStreamId = m_dwStreamId;
    props.pMediaType = (props.dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0 ? m_pMediaType : nullptr;
    props.pbBuffer = m_pBuffer;
    props.cbBuffer = m_cbBuffer;
    std::memcpy(pbProperties, &props, props.cbData);
    return S_OK;
}

STDMETHODIMP CMediaSample::SetProperties(DWORD cbProperties, const BYTE* pbProperties) {
    if (cbProperties == 0)
        return S_OK;
    if (pbProperties == nullptr)
        return E_POINTER;
    AM_SAMPLE2_PROPERTIES props = {};
    // The size comes from the argument, not from the structure's cbData. Fields beyond it stay
    // zero and are skipped by the Covers checks below.
    std::memcpy(&props, pbProperties, cbProperties < sizeof(props) ? cbProperties : sizeof(props));
    if (cbProperties > sizeof(props))
        cbProperties = sizeof(props);

    // The buffer is the allocator's: it may be named but not replaced.
    if (Covers(cbProperties, offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer), props.pbBuffer) &&
        props.pbBuffer != nullptr && props.pbBuffer != m_pBuffer)
        return E_INVALIDARG;
    // Zero means the caller does not name a size. These checks all run before the first change, so
    // a refused buffer or length leaves the sample untouched.
    if (Covers(cbProperties, offsetof(AM_SAMPLE2_PROPERTIES, cbBuffer), props.cbBuffer) &&
        props.cbBuffer != 0 && props.cbBuffer != m_cbBuffer)
        return E_INVALIDARG;
    if (Covers(cbProperties, offsetof(AM_SAMPLE2_PROPERTIES, lActual), props.lActual) &&
        (props.lActual < 0 || props.lActual > m_cbBuffer))
        return VFW_E_BUFFER_OVERFLOW;

    // The pointer lies behind the flags in the structure, so when it is covered the flags are too.
    // Without the type-changed flag the stored type is cleared, whatever the pointer says.
    if (Covers(cbProperties, offsetof(AM_SAMPLE2_PROPERTIES, pMediaType), props.pMediaType)) {
        HRESULT hr = SetMediaType(
            (props.dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0 ? props.pMediaType : nullptr);
        if (FAILED(hr))
            return hr;
    }
    if (Covers(cbProperties, offsetof(AM_SAMPLE2_PROPERTIES, dwTypeSpecificFlags),
               props.dwTypeSpecificFlags))
        m_dwTypeSpecificFlags = props.dwTypeSpecificFlags;
    if (Covers(cbProperties, offsetof(AM_SAMPLE2_PROPERTIES, dwSampleFlags), props.dwSampleFlags)) {
        // The type bit follows the stored type, which SetMediaType has just settled, and not the
        // caller's flags. The media time bit is kept as well: a sample with media times that is
        // given only the splice point flag ends up with both bits.
        DWORD type = m_dwFlags & AM_SAMPLE_TYPECHANGED;
        m_dwFlags = (props.dwSampleFlags & ~AM_SAMPLE_TYPECHANGED & ~kMediaTimeValid) | type |
                    (m_dwFlags & kMediaTimeValid);
    }
    if (Covers(cbProperties, offsetof(AM_SAMPLE2_PROPERTIES, lActual), props.lActual))
        m_lActual = props.lActual;
    if (Covers(cbProperties, offsetof(AM_SAMPLE2_PROPERTIES, tStart), props.tStart))
        m_Start = props.tStart;
    if (Covers(cbProperties, offsetof(AM_SAMPLE2_PROPERTIES, tStop), props.tStop))
        m_End = props.tStop;
    if (Covers(cbProperties, offsetof(AM_SAMPLE2_PROPERTIES, dwStreamId), props.dwStreamId))
        m_dwStreamId = props.dwStreamId;
    return S_OK;
}
