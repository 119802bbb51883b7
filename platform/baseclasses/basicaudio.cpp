#include "platform/baseclasses/basicaudio.h"

CBasicAudio::CBasicAudio(LPCTSTR pName, LPUNKNOWN pUnk) : CUnknown(pName, pUnk) {}

STDMETHODIMP CBasicAudio::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IBasicAudio || riid == IID_IDispatch)
        return GetInterface(static_cast<IBasicAudio*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBasicAudio::GetTypeInfoCount(UINT* pctinfo) {
    CheckPointer(pctinfo, E_POINTER);
    *pctinfo = 0;
    return S_OK;
}

STDMETHODIMP CBasicAudio::GetTypeInfo(UINT, LCID, ITypeInfo** pptinfo) {
    CheckPointer(pptinfo, E_POINTER);
    *pptinfo = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CBasicAudio::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
    return E_NOTIMPL;
}

STDMETHODIMP CBasicAudio::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                 UINT*) {
    return E_NOTIMPL;
}
