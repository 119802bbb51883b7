#include "platform/baseclasses/factory.h"

#include <new>

#include "platform/os/trace.h"

std::atomic<LONG> CClassFactory::m_cLocked{0};

namespace {

// A creation function may hand back an object of another make (an interface pointer from
// CoCreateInstance) in place of a CUnknown. It is served through the first three slots, which
// every COM interface shares with the non-delegating unknown; the type checker of a sanitized
// build is told not to object to that one deliberate call through CUnknown.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((no_sanitize("vptr")))
#endif
HRESULT
HandOut(CUnknown* pObj, REFIID riid, void** pv) {
    pObj->NonDelegatingAddRef();
    const HRESULT hr = pObj->NonDelegatingQueryInterface(riid, pv);
    pObj->NonDelegatingRelease();  // the interface, if given, keeps the object alive
    return hr;
}

}  // namespace

CClassFactory::CClassFactory(const CFactoryTemplate* pTemplate)
    : CBaseObject(TEXT("Class Factory")), m_pTemplate(pTemplate) {}

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory)
        return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() {
    return ++m_cRef;
}

STDMETHODIMP_(ULONG) CClassFactory::Release() {
    const ULONG left = --m_cRef;
    if (left == 0)
        delete this;
    return left;
}

STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** pv) {
    CheckPointer(pv, E_POINTER);
    *pv = nullptr;
    // An aggregated object hands its outer object only its non-delegating IUnknown.
    if (pUnkOuter != nullptr && riid != IID_IUnknown) {
        MmrTrace("aggregation asks for an interface other than IUnknown: E_NOINTERFACE");
        return E_NOINTERFACE;
    }
    HRESULT hr = S_OK;
    CUnknown* pObj = nullptr;
    try {
        pObj = m_pTemplate->CreateInstance(pUnkOuter, &hr);
    } catch (const std::bad_alloc&) {
        pObj = nullptr;
        hr = E_OUTOFMEMORY;
    }
    if (pObj == nullptr)
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        delete pObj;
        return hr;
    }
    return HandOut(pObj, riid, pv);
}

STDMETHODIMP CClassFactory::LockServer(BOOL fLock) {
    if (fLock) {
        ++m_cLocked;
        return S_OK;
    }
    // An unlock without its lock must not leave the module locked (or unlocked) for ever.
    LONG locked = m_cLocked.load();
    while (locked > 0 && !m_cLocked.compare_exchange_weak(locked, locked - 1)) {
    }
    if (locked <= 0)
        MmrTrace("LockServer(FALSE) without a matching LockServer(TRUE): ignored");
    return S_OK;
}

BOOL CClassFactory::IsLocked() {
    return m_cLocked.load() > 0 ? TRUE : FALSE;
}

HRESULT MmrGetClassObjectFromTable(const CFactoryTemplate* templates, int count, REFCLSID rClsID,
                                   REFIID riid, void** pv) {
    CheckPointer(pv, E_POINTER);
    *pv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory)
        return E_NOINTERFACE;
    if (templates == nullptr)
        count = 0;
    for (int i = 0; i < count; ++i) {
        const CFactoryTemplate* t = &templates[i];
        if (t->m_ClsID == nullptr || !t->IsClassID(rClsID))
            continue;
        auto* factory = new (std::nothrow) CClassFactory(t);
        if (factory == nullptr)
            return E_OUTOFMEMORY;
        factory->AddRef();
        *pv = static_cast<IClassFactory*>(factory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT MmrDllCanUnloadNow() {
    return (CClassFactory::IsLocked() || CBaseObject::ObjectsActive() > 0) ? S_FALSE : S_OK;
}
