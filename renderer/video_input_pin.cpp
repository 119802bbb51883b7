// The video input: refuses upstream filters that must not feed redirection, and sends the
// owed VIDEO_END_FLUSH when a flush ends.
#include "renderer/video_input_pin.h"

#include "platform/os/trace.h"
#include "renderer/mmrfilter.h"
#include "renderer/peer_class.h"

CMMRVideoInputPin::CMMRVideoInputPin(LPCTSTR pObjectName, CTaviMMRFilter* pFilter, HRESULT* phr,
                                     LPCWSTR pName)
    : CTransformInputPin(pObjectName, pFilter, phr, pName), m_pMMRFilter(pFilter) {}

STDMETHODIMP CMMRVideoInputPin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
    HRESULT hr = mmr::renderer::CheckPeerFilterClass(
        pConnector, {&CLSID_TaviMMRFilter, &CLSID_Colour, &mmr::renderer::kUrlSourceFilterClsid,
                     &mmr::renderer::kConflictFilterClsid});
    if (FAILED(hr))
        return hr;
    return CTransformInputPin::ReceiveConnection(pConnector, pmt);
}

STDMETHODIMP CMMRVideoInputPin::EndFlush() {
    MmrTrace("+End Video Flush:...");
    MmrTrace("Sending VIDEO_END_FLUSH to client\n");
    // Before the filter lock: the packet may wait for the client's TCP window.
    if (m_pMMRFilter->m_link.Present() && m_pMMRFilter->m_bVideoEndFlushOwed) {
        if (m_pMMRFilter->SendAVData({mmr::MmrAvHeader::Control(mmr::VIDEO_END_FLUSH), nullptr}) !=
            0)
            m_pMMRFilter->RaiseComplete();
        m_pMMRFilter->m_bVideoEndFlushOwed = false;
    }
    HRESULT hr = CTransformInputPin::EndFlush();
    MmrTrace("..-End Video Flushed\n");
    return hr;
}
