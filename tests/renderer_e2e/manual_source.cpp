/*
 * Implements a source filter with one output pin and no streaming thread: samples move only when a
 * test calls Push, on the caller's thread. The pin reads its media type and buffer size from the
 * filter, which fixes both at construction. Connecting settles the type and the allocator, and
 * Push then takes a buffer from that allocator, fills it and delivers it. The free functions at
 * the end build the filter and the media types that tests give it.
 */
#include "tests/renderer_e2e/manual_source.h"

#include <cstring>

#include "platform/host/graph/pin_util.h"

namespace mmr::test {

ManualPin::ManualPin(ManualSource* filter, CCritSec* lock, HRESULT* phr)
    : CBaseOutputPin(NAME("manual pin"), filter, lock, phr, u"Output"), m_source(filter) {}

// Only the type given at construction connects. A type attached to a sample by Push does not pass
// through here.
HRESULT ManualPin::CheckMediaType(const CMediaType* pmt) {
    return *pmt == m_source->m_type ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// Offers a single type, at position 0; position 1 ends the enumeration.
HRESULT ManualPin::GetMediaType(int position, CMediaType* pmt) {
    if (position < 0)
        return E_INVALIDARG;
    if (position > 0)
        return VFW_S_NO_MORE_ITEMS;
    *pmt = m_source->m_type;
    return S_OK;
}

// Replaces the count, size and alignment that downstream asked for and keeps just its prefix. With
// four buffers, a Push waits while downstream still holds all of them.
HRESULT ManualPin::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) {
    ALLOCATOR_PROPERTIES want = *request;
    want.cBuffers = 4;
    want.cbBuffer = m_source->m_bufferBytes;
    want.cbAlign = 1;
    ALLOCATOR_PROPERTIES got{};
    return alloc->SetProperties(&want, &got);
}

ManualSource::ManualSource(REFCLSID clsid, const CMediaType& type, LONG bufferBytes)
    : CBaseFilter(NAME("manual source"), nullptr, &m_lock, clsid),
      m_type(type),
      m_bufferBytes(bufferBytes) {
    HRESULT hr = S_OK;
    // Made in the body, once m_type and m_bufferBytes are set, since the pin reads them through
    // its filter.
    m_pin = new ManualPin(this, &m_lock, &hr);
}

ManualSource::~ManualSource() {
    // A base class pin passes its reference counting on to its filter, so the filter has to delete
    // it.
    delete m_pin;
}

// `bytes` must fit in the buffer size given at construction. A failure to get a buffer, as when
// the pin is not connected, is returned before anything is delivered.
HRESULT ManualSource::Push(const std::vector<uint8_t>& bytes, const REFERENCE_TIME* start,
                           const REFERENCE_TIME* stop, bool sync, bool discontinuity,
                           const CMediaType* type) {
    IMediaSample* sample = nullptr;
    HRESULT hr = m_pin->GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
    if (FAILED(hr))
        return hr;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    std::memcpy(data, bytes.data(), bytes.size());
    sample->SetActualDataLength(static_cast<LONG>(bytes.size()));
    // SetTime takes non-const pointers, hence the copies. A null start leaves the sample without
    // times.
    REFERENCE_TIME s = start != nullptr ? *start : 0;
    REFERENCE_TIME e = stop != nullptr ? *stop : 0;
    sample->SetTime(start != nullptr ? &s : nullptr, stop != nullptr ? &e : nullptr);
    sample->SetSyncPoint(sync);
    sample->SetDiscontinuity(discontinuity);
    if (type != nullptr)
        sample->SetMediaType(const_cast<CMediaType*>(type));
    hr = m_pin->Deliver(sample);
    // Released whatever Deliver returned; a kept reference would use up one of the four buffers
    // for good.
    sample->Release();
    return hr;
}

ComPtr<IBaseFilter> MakeManualSource(REFCLSID clsid, const CMediaType& type, ManualSource** raw,
                                     LONG bufferBytes) {
    auto* source = new ManualSource(clsid, type, bufferBytes);
    IBaseFilter* f = source;
    // A new filter starts with a count of zero. This is the one reference the returned pointer
    // holds; `raw` holds none and is valid only as long as the filter lives.
    f->AddRef();
    if (raw != nullptr)
        *raw = source;
    return ComPtr<IBaseFilter>(f);
}

CMediaType CompressedVideoType(REFGUID subtype, LONG width, LONG height) {
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&subtype);
    mt.SetFormatType(&FORMAT_VideoInfo);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    std::memset(vih, 0, sizeof *vih);
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = width;
    vih->bmiHeader.biHeight = height;
    // For subtypes built from a FOURCC, such as WMV3, the first GUID field is that code.
    vih->bmiHeader.biCompression = subtype.Data1;
    mt.SetVariableSize();
    return mt;
}

CMediaType PcmAudioType() {
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Audio);
    mt.SetSubtype(&MEDIASUBTYPE_PCM);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    auto* wfx = reinterpret_cast<WAVEFORMATEX*>(mt.AllocFormatBuffer(sizeof(WAVEFORMATEX)));
    std::memset(wfx, 0, sizeof *wfx);
    wfx->wFormatTag = WAVE_FORMAT_PCM;
    wfx->nChannels = 2;
    wfx->nSamplesPerSec = 44100;
    wfx->wBitsPerSample = 16;
    // 2 channels of 16 bits make 4 bytes a frame, so 44100 frames are 176400 bytes a second.
    wfx->nBlockAlign = 4;
    wfx->nAvgBytesPerSec = 44100 * 4;
    return mt;
}

CMediaType Yuy2Type(LONG width, LONG height) {
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_YUY2);
    mt.SetFormatType(&FORMAT_VideoInfo);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    std::memset(vih, 0, sizeof *vih);
    // The rectangles and sample size need a positive height, while biHeight keeps its sign: 320 x
    // -240 gives 320 * 240 * 2 = 153600 bytes.
    const LONG h = height < 0 ? -height : height;
    vih->rcSource = {0, 0, width, h};
    vih->rcTarget = {0, 0, width, h};
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = width;
    vih->bmiHeader.biHeight = height;
    vih->bmiHeader.biBitCount = 16;
    mt.SetSampleSize(static_cast<ULONG>(width * h * 2));
    return mt;
}

}  // namespace mmr::test
