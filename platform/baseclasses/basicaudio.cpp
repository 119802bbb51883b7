/*
 * Answers a query for IBasicAudio or IDispatch with the same pointer, since the first derives from
 * the second; CUnknown handles the rest.
 */
#include "platform/baseclasses/basicaudio.h"

CBasicAudio::CBasicAudio(LPCTSTR pName, LPUNKNOWN pUnk) : CUnknown(pName, pUnk) {}

STDMETHODIMP CBasicAudio::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IBasicAudio || riid == IID_IDispatch)
        return GetInterface(static_cast<IBasicAudio*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}
