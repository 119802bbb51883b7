// IMediaPosition bases: CMediaPosition (the interface's IDispatch part and COM identity) and
// CSourcePosition (duration, start, stop and rate kept under the source's lock).
#pragma once

#include "platform/baseclasses/sync.h"
#include "platform/baseclasses/dispatch.h"
#include "platform/com/cunknown.h"
#include "platform/dshow/dshow.h"

// IMediaPosition with a minimal IDispatch: no type information is offered (GetTypeInfoCount
// gives 0), so late-bound callers get E_NOTIMPL from GetTypeInfo, GetIDsOfNames and Invoke.
// Callers use the interface's methods directly. Subclasses implement IMediaPosition.
class CMediaPosition : public IMediaPosition, public CUnknown {
public:
    CMediaPosition(LPCTSTR pName, LPUNKNOWN pUnk);
    CMediaPosition(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    // IMediaPosition and IDispatch, then CUnknown's.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    DECLARE_NO_TYPEINFO_IDISPATCH
};

// IMediaPosition for a source filter: m_Duration, m_Start, m_Stop (100-ns units) and m_Rate,
// each read and written under m_pLock. Setting start, stop or rate stores the value and then
// calls ChangeStart/ChangeStop/ChangeRate (without the lock held), which the subclass must
// implement, as it must CanSeekForward and CanSeekBackward.
class CSourcePosition : public CMediaPosition {
public:
    CSourcePosition(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, CCritSec* pLock);

    STDMETHODIMP get_Duration(REFTIME* plength) override;
    STDMETHODIMP put_CurrentPosition(REFTIME llTime) override;
    // The current position is the source's to know: E_NOTIMPL here.
    STDMETHODIMP get_CurrentPosition(REFTIME* pllTime) override;
    STDMETHODIMP get_StopTime(REFTIME* pllTime) override;
    STDMETHODIMP put_StopTime(REFTIME llTime) override;
    // Preroll is not kept: E_NOTIMPL.
    STDMETHODIMP get_PrerollTime(REFTIME* pllTime) override;
    STDMETHODIMP put_PrerollTime(REFTIME llTime) override;
    STDMETHODIMP get_Rate(double* pdRate) override;
    STDMETHODIMP put_Rate(double dRate) override;

protected:
    virtual HRESULT ChangeStart() PURE;
    virtual HRESULT ChangeStop() PURE;
    virtual HRESULT ChangeRate() PURE;

    CCritSec* m_pLock;
    REFERENCE_TIME m_Duration = 0;  // guarded by *m_pLock
    REFERENCE_TIME m_Start = 0;     // guarded by *m_pLock
    REFERENCE_TIME m_Stop = 0;      // guarded by *m_pLock
    double m_Rate = 1.0;            // guarded by *m_pLock

private:
    // Reads one of the time fields under *m_pLock, in seconds.
    HRESULT GetTime(const REFERENCE_TIME& field, REFTIME* out);
    // Stores a time given in seconds under *m_pLock, then calls `changed` without the lock.
    HRESULT PutTime(REFTIME value, REFERENCE_TIME* field, HRESULT (CSourcePosition::*changed)());
};

namespace mmr::kit {

// REFTIME seconds to 100-ns units, rounded to the nearest unit; false for a value that is not
// finite or does not fit.
bool RefTimeToUnits(REFTIME seconds, REFERENCE_TIME* units);
inline REFTIME UnitsToRefTime(REFERENCE_TIME units) {
    return static_cast<REFTIME>(units) / 10000000.0;
}

}  // namespace mmr::kit
