// A small colour-converting transform for the graph tests: YUY2 in, top-down RGB32 out
// (BT.601, studio range), on the kit's CTransformFilter.
#pragma once

#include "platform/baseclasses/streams.h"

namespace mmr::test {

class Yuy2ToRgb32 : public CTransformFilter {
public:
    explicit Yuy2ToRgb32(REFCLSID clsid = GUID_NULL);

    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;

    // One pixel, for the tests' expectations: B, G, R, 0.
    static void Convert(BYTE y, BYTE u, BYTE v, BYTE* bgrx);
};

}  // namespace mmr::test
