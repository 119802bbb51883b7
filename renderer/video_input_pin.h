// CMMRVideoInputPin: the renderer's video input. The transform input pin of the kit, with
// upstream filters of the redirection classes and the colour space converter refused, and
// the owed VIDEO_END_FLUSH sent when a flush ends. Types are checked by the filter's
// CheckInputType, samples handled by the filter's Receive.
#pragma once

#include "platform/baseclasses/streams.h"

class CTaviMMRFilter;

class CMMRVideoInputPin : public CTransformInputPin {
public:
    CMMRVideoInputPin(LPCTSTR pObjectName, CTaviMMRFilter* pFilter, HRESULT* phr, LPCWSTR pName);

    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP EndFlush() override;

private:
    CTaviMMRFilter* const m_pMMRFilter;
};
