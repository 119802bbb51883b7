// The base COM interfaces every object here implements or calls: IUnknown, IClassFactory,
// IPersist and a minimal IDispatch (the base of the dual interfaces). Windows: the platform's.
#pragma once

#include "platform/com/hresult.h"
#include "platform/com/wintypes.h"

#ifdef _WIN32
#include <objbase.h>
#include <oaidl.h>
#include <unknwn.h>
#else

struct IUnknown {
    STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;

protected:
    // Objects are released, never deleted through an interface pointer.
    ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) PURE;
    STDMETHOD(LockServer)(BOOL fLock) PURE;

protected:
    ~IClassFactory() = default;
};
using LPCLASSFACTORY = IClassFactory*;

struct IPersist : IUnknown {
    STDMETHOD(GetClassID)(CLSID* pClassID) PURE;

protected:
    ~IPersist() = default;
};

// Automation types IDispatch names. Nothing here implements late binding: the host objects
// answer GetTypeInfoCount with 0 and the other three with E_NOTIMPL, so these stay opaque.
struct ITypeInfo;
struct DISPPARAMS;
struct VARIANT;
struct EXCEPINFO;

struct IDispatch : IUnknown {
    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) PURE;
    STDMETHOD(GetTypeInfo)(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) PURE;
    STDMETHOD(GetIDsOfNames)
    (REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) PURE;
    STDMETHOD(Invoke)
    (DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
     VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) PURE;

protected:
    ~IDispatch() = default;
};

extern "C" const GUID GUID_NULL;
extern "C" const IID IID_IUnknown;
extern "C" const IID IID_IClassFactory;
extern "C" const IID IID_IPersist;
extern "C" const IID IID_IDispatch;
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

// Entry points of an in-process server, as the run time finds them in the module.
using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using LPFNCANUNLOADNOW = HRESULT (*)();
#endif
