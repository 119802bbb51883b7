// DllGetClassObject and DllCanUnloadNow as the kit supplies them to a module.
#include "platform/baseclasses/dllentry.h"
#include "platform/baseclasses/factory.h"

STDAPI DllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv) {
    return MmrDllGetClassObject(rClsID, riid, pv);
}

STDAPI DllCanUnloadNow() {
    return MmrDllCanUnloadNow();
}
