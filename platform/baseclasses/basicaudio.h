// CBasicAudio: the IBasicAudio base (its IDispatch part and COM identity); subclasses supply
// put_Volume, get_Volume, put_Balance and get_Balance.
#pragma once

#include "platform/com/cunknown.h"
#include "platform/dshow/dshow.h"

// The IDispatch part is minimal, as CMediaPosition's: no type information, E_NOTIMPL for
// late binding.
class CBasicAudio : public IBasicAudio, public CUnknown {
public:
    CBasicAudio(LPCTSTR pName, LPUNKNOWN pUnk);

    DECLARE_IUNKNOWN
    // IBasicAudio and IDispatch, then CUnknown's.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override;
    STDMETHODIMP GetTypeInfo(UINT itinfo, LCID lcid, ITypeInfo** pptinfo) override;
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                               DISPID* rgdispid) override;
    STDMETHODIMP Invoke(DISPID dispidMember, REFIID riid, LCID lcid, WORD wFlags,
                        DISPPARAMS* pdispparams, VARIANT* pvarResult, EXCEPINFO* pexcepinfo,
                        UINT* puArgErr) override;
};
