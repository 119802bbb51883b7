// The module's class factories: CFactoryTemplate (one creatable class: name, class id,
// creation function, setup data), CClassFactory (IClassFactory over one template), and the
// support behind the module's DllGetClassObject and DllCanUnloadNow exports.
#pragma once

#include <atomic>

#include "platform/baseclasses/setup.h"
#include "platform/com/cunknown.h"

// Creates an object for a factory: nullptr or a failure in *phr when it cannot. The object
// comes back with no reference taken. Both callbacks are CALLBACK (stdcall on 32-bit
// Windows), as a module declares its creation and init functions.
using LPFNNewCOMObject = CUnknown*(CALLBACK*)(LPUNKNOWN pUnkOuter, HRESULT* phr);
// Called with TRUE when the module is loaded and FALSE when it is unloaded.
using LPFNInitRoutine = void(CALLBACK*)(BOOL bLoading, const CLSID* rclsid);

// One entry of the module's table; an aggregate, so the module writes its table as data.
class CFactoryTemplate {
public:
    const WCHAR* m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;
    const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

    BOOL IsClassID(REFCLSID rclsid) const { return IsEqualCLSID(*m_ClsID, rclsid) ? TRUE : FALSE; }
    CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) const {
        CheckPointer(phr, nullptr);
        return m_lpfnNew(pUnk, phr);
    }
};

// The module's table, defined by the module (and by tests that use the module functions).
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// IClassFactory for one template. It counts as a live object, so the module stays loaded
// while a factory is held.
class CClassFactory : public IClassFactory, public CBaseObject {
public:
    explicit CClassFactory(const CFactoryTemplate* pTemplate);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // An outer unknown may ask only for IID_IUnknown (E_NOINTERFACE otherwise). The new
    // object gets a reference, is asked for riid, and loses its first reference again, so
    // a refused interface destroys it.
    STDMETHODIMP CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** pv) override;
    STDMETHODIMP LockServer(BOOL fLock) override;

    // True while any LockServer(TRUE) is not matched by a LockServer(FALSE).
    static BOOL IsLocked();

private:
    const CFactoryTemplate* const m_pTemplate;
    std::atomic<ULONG> m_cRef{0};
    static std::atomic<LONG> m_cLocked;
};

// DllGetClassObject over a table: only IID_IUnknown and IID_IClassFactory are served
// (E_NOINTERFACE), a class id without a template gives CLASS_E_CLASSNOTAVAILABLE.
HRESULT MmrGetClassObjectFromTable(const CFactoryTemplate* templates, int count, REFCLSID rClsID,
                                   REFIID riid, void** pv);
// What the module's exports return, over g_Templates (defined in dllentry.cpp, which holds
// everything that reads the module's table).
HRESULT MmrDllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv);
// S_OK when no kit object is alive and no factory is locked, else S_FALSE.
HRESULT MmrDllCanUnloadNow();
