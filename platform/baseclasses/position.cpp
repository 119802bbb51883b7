/*
 * Converts between seconds and 100-ns units and keeps a source's duration, start, stop and rate.
 * Getters copy a field under the source's lock. Setters validate first, store under the lock,
 * release it and then call the subclass's change hook, whose result goes back to the caller.
 */
#include "platform/baseclasses/position.h"

#include <cmath>

namespace mmr::kit {

bool RefTimeToUnits(REFTIME seconds, REFERENCE_TIME* units) {
    // 1.5 seconds becomes 15000000 units. Rounding matters because a decimal fraction of a second
    // may scale to just under a whole unit, which the cast would cut off.
    const double scaled = std::round(seconds * 10000000.0);
    // 2^63 is exactly representable; anything at or beyond it does not fit an int64.
    if (!std::isfinite(scaled) || scaled >= 9223372036854775808.0 ||
        scaled < -9223372036854775808.0)
        return false;
    *units = static_cast<REFERENCE_TIME>(scaled);
    return true;
}

}  // namespace mmr::kit

// --- CMediaPosition ---

CMediaPosition::CMediaPosition(LPCTSTR pName, LPUNKNOWN pUnk) : CUnknown(pName, pUnk) {}

CMediaPosition::CMediaPosition(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT*) : CUnknown(pName, pUnk) {}

STDMETHODIMP CMediaPosition::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    // IMediaPosition derives from IDispatch, so one pointer serves both.
    if (riid == IID_IMediaPosition || riid == IID_IDispatch)
        return GetInterface(static_cast<IMediaPosition*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// --- CSourcePosition ---

CSourcePosition::CSourcePosition(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, CCritSec* pLock)
    : CMediaPosition(pName, pUnk, phr), m_pLock(pLock) {}

HRESULT CSourcePosition::GetTime(const REFERENCE_TIME& field, REFTIME* out) {
    CheckPointer(out, E_POINTER);
    CAutoLock lock(m_pLock);
    *out = mmr::kit::UnitsToRefTime(field);
    return S_OK;
}

// A value that cannot be converted is refused before the lock, leaving the field and the hook
// untouched. If the hook fails, the new value stays stored.
HRESULT CSourcePosition::PutTime(REFTIME value, REFERENCE_TIME* field,
                                 HRESULT (CSourcePosition::*changed)()) {
    REFERENCE_TIME units;
    if (!mmr::kit::RefTimeToUnits(value, &units))
        return E_INVALIDARG;
    {
        // The scope ends before the hook runs, so the hook can take the lock itself or wait for a
        // thread that needs it.
        CAutoLock lock(m_pLock);
        *field = units;
    }
    return (this->*changed)();
}

STDMETHODIMP CSourcePosition::get_Duration(REFTIME* plength) {
    return GetTime(m_Duration, plength);
}

STDMETHODIMP CSourcePosition::put_CurrentPosition(REFTIME llTime) {
    return PutTime(llTime, &m_Start, &CSourcePosition::ChangeStart);
}

STDMETHODIMP CSourcePosition::get_CurrentPosition(REFTIME* pllTime) {
    CheckPointer(pllTime, E_POINTER);
    return E_NOTIMPL;
}

STDMETHODIMP CSourcePosition::get_StopTime(REFTIME* pllTime) {
    return GetTime(m_Stop, pllTime);
}

STDMETHODIMP CSourcePosition::put_StopTime(REFTIME llTime) {
    return PutTime(llTime, &m_Stop, &CSourcePosition::ChangeStop);
}

STDMETHODIMP CSourcePosition::get_PrerollTime(REFTIME* pllTime) {
    CheckPointer(pllTime, E_POINTER);
    return E_NOTIMPL;
}

STDMETHODIMP CSourcePosition::put_PrerollTime(REFTIME) {
    return E_NOTIMPL;
}

STDMETHODIMP CSourcePosition::get_Rate(double* pdRate) {
    CheckPointer(pdRate, E_POINTER);
    CAutoLock lock(m_pLock);
    *pdRate = m_Rate;
    return S_OK;
}

STDMETHODIMP CSourcePosition::put_Rate(double dRate) {
    // Refuses NaN and infinities; any finite rate, zero and negative ones included, is stored and
    // left for ChangeRate to judge.
    if (!std::isfinite(dRate))
        return E_INVALIDARG;
    {
        CAutoLock lock(m_pLock);
        m_Rate = dRate;
    }
    return ChangeRate();
}
