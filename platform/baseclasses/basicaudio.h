// CBasicAudio: the IBasicAudio base (its IDispatch part and COM identity); subclasses supply
// put_Volume, get_Volume, put_Balance and get_Balance.
#pragma once

#include "platform/baseclasses/dispatch.h"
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

    DECLARE_NO_TYPEINFO_IDISPATCH
};
