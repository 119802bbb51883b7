// CMMROutputPin: the renderer's colour-key output. The transform output pin of the kit that
// connects only to the Video Renderer; its types, buffers and frames come from the filter.
#pragma once

#include "platform/baseclasses/streams.h"

class CTaviMMRFilter;

class CMMROutputPin : public CTransformOutputPin {
public:
    CMMROutputPin(LPCTSTR pObjectName, CTaviMMRFilter* pFilter, HRESULT* phr, LPCWSTR pName);

    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
};
