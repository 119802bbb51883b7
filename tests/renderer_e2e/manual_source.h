// A source filter whose samples the test pushes by hand, of any class id and media type: for
// refusals by class, exact sample times (pacing), and flushes both inputs see at once as a
// demultiplexer's would.
#pragma once

#include <vector>

#include "platform/baseclasses/streams.h"
#include "platform/host/graph/pin_util.h"

namespace mmr::test {

using mmr::host::ComPtr;

class ManualSource;

class ManualPin : public CBaseOutputPin {
public:
    ManualPin(ManualSource* filter, CCritSec* lock, HRESULT* phr);
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int position, CMediaType* pmt) override;
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override;

private:
    ManualSource* const m_source;
};

class ManualSource : public CBaseFilter {
    friend class ManualPin;

public:
    ManualSource(REFCLSID clsid, const CMediaType& type, LONG bufferBytes = 65536);
    ~ManualSource() override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pin : nullptr; }
    IPin* Pin() { return m_pin; }

    // One sample downstream; the downstream Receive's result. times: start, stop (or none);
    // `type`: a new media type that the sample carries.
    HRESULT Push(const std::vector<uint8_t>& bytes, const REFERENCE_TIME* start = nullptr,
                 const REFERENCE_TIME* stop = nullptr, bool sync = true, bool discontinuity = false,
                 const CMediaType* type = nullptr);
    HRESULT EndOfStream() { return m_pin->DeliverEndOfStream(); }
    HRESULT BeginFlush() { return m_pin->DeliverBeginFlush(); }
    HRESULT EndFlush() { return m_pin->DeliverEndFlush(); }

private:
    CCritSec m_lock;
    ManualPin* m_pin = nullptr;
    const CMediaType m_type;
    const LONG m_bufferBytes;
};

// A new manual source held by one reference, and its object.
ComPtr<IBaseFilter> MakeManualSource(REFCLSID clsid, const CMediaType& type, ManualSource** raw,
                                     LONG bufferBytes = 65536);

CMediaType CompressedVideoType(REFGUID subtype, LONG width, LONG height);
CMediaType PcmAudioType();
// Packed YUY2 of width x height (a negative height: top-down), rectangles on the picture.
CMediaType Yuy2Type(LONG width, LONG height);

}  // namespace mmr::test
