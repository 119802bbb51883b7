// CBaseObject's live-object counter and CUnknown's reference counting.
#include "platform/com/cunknown.h"

namespace {
std::atomic<LONG> g_objectsActive{0};  // every CBaseObject alive in this module
}

CBaseObject::CBaseObject(LPCTSTR pName) : m_pName(pName) {
    g_objectsActive.fetch_add(1);
}

CBaseObject::~CBaseObject() {
    g_objectsActive.fetch_sub(1);
}

LONG CBaseObject::ObjectsActive() {
    return g_objectsActive.load();
}

CUnknown::CUnknown(LPCTSTR pName, LPUNKNOWN pUnk)
    : CBaseObject(pName), m_pUnknown(pUnk != nullptr ? pUnk : &m_ndUnknown) {}

CUnknown::CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* /*phr*/) : CUnknown(pName, pUnk) {}

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) {
    CheckPointer(ppv, E_POINTER);
    if (IsEqualIID(riid, IID_IUnknown))
        return GetInterface(&m_ndUnknown, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() {
    return static_cast<ULONG>(m_cRef.fetch_add(1) + 1);
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
    const LONG left = m_cRef.fetch_sub(1) - 1;
    if (left == 0) {
        // Hold the count above 0 while the destructor runs, so an AddRef/Release pair made
        // by it cannot delete the object a second time.
        m_cRef.store(1);
        delete this;
        return 0;
    }
    return static_cast<ULONG>(left);
}

STDAPI GetInterface(LPUNKNOWN pUnk, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    *ppv = pUnk;
    pUnk->AddRef();
    return S_OK;
}
