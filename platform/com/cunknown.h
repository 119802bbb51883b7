// The base-class kit's COM object roots, used by both builds: CBaseObject (the live-object
// counter DllCanUnloadNow reads), INonDelegatingUnknown and CUnknown (reference counting and
// aggregation), GetInterface and DECLARE_IUNKNOWN.
#pragma once

#include <atomic>

#include "platform/com/hresult.h"
#include "platform/com/unknown.h"
#include "platform/com/wintypes.h"

#ifndef NAME
#define NAME(x) TEXT(x)
#endif

// Returns `ret` from the enclosing function when `p` is null.
#ifndef CheckPointer
#define CheckPointer(p, ret) \
    do {                     \
        if ((p) == nullptr)  \
            return (ret);    \
    } while (0)
#endif

// Counts every live kit object; the module may unload when the count is 0 and no class
// factory is locked.
class CBaseObject {
public:
    explicit CBaseObject(LPCTSTR pName);
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;
    virtual ~CBaseObject();

    // Objects constructed and not yet destroyed, in this module.
    static LONG ObjectsActive();

protected:
    LPCTSTR m_pName;  // debugging name; not owned, may be null
};

// The object's own IUnknown, which never delegates to an outer object. Its methods are
// distinct names so a class can implement both unknowns.
struct INonDelegatingUnknown {
    STDMETHOD(NonDelegatingQueryInterface)(REFIID riid, LPVOID* ppv) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)() PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)() PURE;

protected:
    ~INonDelegatingUnknown() = default;
};
using PNDUNKNOWN = INonDelegatingUnknown*;

// A COM object that may be aggregated. The count starts at 0 and the object deletes itself
// when NonDelegatingRelease brings it back to 0. Derived classes put DECLARE_IUNKNOWN in each
// exposed interface and extend NonDelegatingQueryInterface.
//
// The owner (GetOwner) is the outer unknown when aggregated, otherwise the object's own
// non-delegating unknown (NonDelegatingUnknown), so the public IUnknown methods of every
// interface land on the right count. Hand out NonDelegatingUnknown() where the kit's code
// would cast `(LPUNKNOWN)(PNDUNKNOWN)this`: that cast is not valid C++ here.
class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    CUnknown(LPCTSTR pName, LPUNKNOWN pUnk);
    // The kit's constructor shape for class factories; *phr is left as it was.
    CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
    ~CUnknown() override = default;

    LPUNKNOWN GetOwner() const { return m_pUnknown; }
    // An IUnknown whose methods are this object's non-delegating ones: the object's identity
    // when it stands alone, and what an outer object holds when it aggregates this one.
    LPUNKNOWN NonDelegatingUnknown() { return &m_ndUnknown; }

    // Answers IID_IUnknown with NonDelegatingUnknown(); E_NOINTERFACE otherwise.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

protected:
    std::atomic<LONG> m_cRef{0};  // the object's own reference count

private:
    // Forwards IUnknown to the enclosing object's non-delegating methods.
    struct NDUnknown final : IUnknown {
        explicit NDUnknown(CUnknown* owner) : m_owner(owner) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
            return m_owner->NonDelegatingQueryInterface(riid, ppv);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return m_owner->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return m_owner->NonDelegatingRelease(); }
        CUnknown* const m_owner;
    };

    NDUnknown m_ndUnknown{this};
    const LPUNKNOWN m_pUnknown;  // outer unknown, or &m_ndUnknown
};

// Stores pUnk in *ppv and AddRefs it; E_POINTER for a null ppv.
STDAPI GetInterface(LPUNKNOWN pUnk, void** ppv);

// The public IUnknown of an interface implemented by a CUnknown: every call goes to the owner.
#define DECLARE_IUNKNOWN                                            \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { \
        return GetOwner()->QueryInterface(riid, ppv);               \
    }                                                               \
    STDMETHODIMP_(ULONG) AddRef() override {                        \
        return GetOwner()->AddRef();                                \
    }                                                               \
    STDMETHODIMP_(ULONG) Release() override {                       \
        return GetOwner()->Release();                               \
    }
