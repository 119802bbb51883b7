/*
 * Overrides two calls of the DirectShow CPosPassThru class: capabilities come from a fixed
 * constant, and rates other than 1.0 are refused.
 */
#include "common/audio_seeking.h"

CMMRAudioSeeking::CMMRAudioSeeking(LPCTSTR pName, LPUNKNOWN pOwner, HRESULT* phr, IPin* pPin)
    : CPosPassThru(pName, pOwner, phr, pPin) {}

CMMRAudioSeeking::~CMMRAudioSeeking() = default;

STDMETHODIMP CMMRAudioSeeking::GetCapabilities(DWORD* pCapabilities) {
    CheckPointer(pCapabilities, E_POINTER);
    *pCapabilities = kCapabilities;
    return S_OK;
}

STDMETHODIMP CMMRAudioSeeking::SetRate(double dRate) {
    return dRate == 1.0 ? S_OK : E_INVALIDARG;
}
